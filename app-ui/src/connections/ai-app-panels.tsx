// Panels of the AI applications in the connections section: the MCP server handed to Claude
// Desktop, Cursor, Claude Code, AnythingLLM, Msty and LM Studio; Ollama and LM Studio probed as
// local model servers; the ChatGPT sign-in. Each keeps its state only while it is shown. Every MCP
// entry runs the pinned package the shell names (mcp-package.tsx); a panel says so when the
// registry cannot give it, and never calls an entry that cannot start "connected".
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { invoke } from "../lib/bridge";
import { ChatgptAccountNotice, useChatgptAccount } from "../lib/chatgpt-sign-in";
import { copyText } from "../lib/clipboard";
import { openLink } from "../lib/open-external";
import { usePlatform } from "../hooks/use-platform";
import { claudeCodeCommand, lmStudioLink, mcpConfig, mcpEntry, mcpServerEntry, withMcpServer, type McpPackage } from "./connections-model";
import { McpPackageNotice, useMcpPackage } from "./mcp-package";

export const AI_APP_PANELS = new Set(["claude", "cursor", "claude-code", "chatgpt", "anythingllm", "ollama", "lmstudio", "msty",
  "apple-intelligence"]);

const CURSOR_CONFIG = "~/.cursor/mcp.json";
const CLAUDE_DOWNLOAD = "https://claude.ai/download";
const CURSOR_SITE = "https://cursor.com";
const MSTY_SITE = "https://msty.app";

const readText = (path: string) => invoke<string>("plugin:fs|read_text_file", { path });

// Connected: the application's configuration runs the pinned package, and the registry has it.
// Claude Desktop keeps its configuration only on macOS and Windows: elsewhere there is none.
export async function claudeDesktopConnected(pkg: McpPackage): Promise<boolean> {
  const os = await invoke<string>("os_platform").catch(() => "unknown");
  const path = os === "macos" ? "~/Library/Application Support/Claude/claude_desktop_config.json"
    : os === "windows" ? "~/AppData/Roaming/Claude/claude_desktop_config.json" : null;
  return path !== null && pkg.state === "available" && mcpServerEntry(await readText(path).catch(() => null), pkg.spec) === "pinned";
}

export async function cursorConnected(pkg: McpPackage): Promise<boolean> {
  return pkg.state === "available" && mcpServerEntry(await readText(CURSOR_CONFIG).catch(() => null), pkg.spec) === "pinned";
}

function ErrorDialog({ title, text, onClose }: { title: string; text: string; onClose(): void }) {
  return (
    <div className="dialog-backdrop" onClick={onClose}>
      <div className="dialog" role="alertdialog" onClick={(e) => e.stopPropagation()}>
        <h3>{title}</h3><pre className="code-box">{text}</pre>
        <div className="dialog-buttons"><button onClick={onClose}>OK</button></div>
      </div>
    </div>
  );
}

// A copy failure is not shown here: the box stays, to be selected and copied by hand.
function CopyBox({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  return (
    <div className="copy-box">
      <pre className="code-box">{text}</pre>
      <button className="outline small" data-action="copy" onClick={async () => {
        if (await copyText(text).then(() => true, () => false)) {
          setDone(true);
          setTimeout(() => setDone(false), 2000);
        }
      }}>{done ? "✓" : "copy"}</button>
    </div>
  );
}

function ProbePanel({ url, read, texts }: { url: string; read(body: unknown): string[]; texts: Record<"intro" | "detected" | "empty" | "missing", string> }) {
  const t = useTranslations("connections.apps");
  const [phase, setPhase] = useState<"idle" | "checking" | "connected" | "error">("idle");
  const [models, setModels] = useState<string[]>([]);
  const check = async () => {
    setPhase("checking");
    try {
      const r = await fetch(url);
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      setModels(read(await r.json()));
      setPhase("connected");
    } catch {
      setPhase("error");
    }
  };
  return (
    <div>
      <button className="outline" disabled={phase === "checking"} onClick={check}>
        {phase === "checking" ? <><span className="spinner small" /> {t("checking")}</> : t("checkConnection")}</button>
      {phase === "connected" && (models.length ? <div className="box"><strong>{texts.detected}</strong><ul>{models.map((m) => <li key={m}>{m}</li>)}</ul></div>
        : <p>{texts.empty}</p>)}
      {phase === "error" && <p className="destructive">{texts.missing}</p>}
    </div>
  );
}

const MCP_PANELS = new Set(["claude", "cursor", "claude-code", "anythingllm", "msty", "lmstudio"]);

export function AiAppPanel({ id }: { id: string }) {
  return MCP_PANELS.has(id) ? <McpPanel id={id} /> : <OtherPanel id={id} />;
}

function McpPanel({ id }: { id: string }) {
  const t = useTranslations("connections.apps");
  const tm = useTranslations("connections.mcpPackage");
  const { platform } = usePlatform();
  const { pkg, recheck } = useMcpPackage();
  const [phase, setPhase] = useState<string>("idle");
  // Our entry in the application's configuration file as it was read: none, the pinned one, another.
  const [entry, setEntry] = useState<"none" | "pinned" | "other">("none");
  const [dialog, setDialog] = useState<{ title: string; text: string } | null>(null);
  const spec = pkg?.spec ?? "";
  const available = pkg?.state === "available";

  useEffect(() => {
    setPhase("idle");
    if (id === "cursor" && spec) void readText(CURSOR_CONFIG).then((text) => setEntry(mcpServerEntry(text, spec)), () => setEntry("none"));
  }, [id, spec]);
  const notice = <McpPackageNotice pkg={pkg} recheck={recheck} />;
  // Nothing to hand over until the shell has named the pinned package.
  if (!spec) return <div>{notice}</div>;

  switch (id) {
    case "claude": {
      // The bundle is handed to Claude Desktop by the system, which only macOS and Windows do;
      // it comes from the product family's published bundle releases, which this build has no
      // address for. The dialog says which of the two stopped the connection, and how to add
      // the server by hand.
      const connect = async () => {
        setPhase("downloading");
        try {
          if (platform !== "macos" && platform !== "windows") throw new Error("Claude Desktop is not available on this system");
          throw new Error("this build has no release of the extension bundle to download");
        } catch (e) {
          console.error("failed to install claude mcp:", e);
          const reason = e instanceof Error ? e.message : String(e);
          setDialog({ title: "claude mcp setup", text: `could not connect to claude desktop: ${reason}.\n\n`
            + `to add the server by hand, put this in claude desktop's configuration file:\n${JSON.stringify(mcpConfig(spec), null, 2)}\n\n`
            + `download: ${CLAUDE_DOWNLOAD}` });
          setPhase("idle");
        }
      };
      return (
        <div>
          <p>{t("claudeIntro")}</p>
          {notice}
          <div className="row">
            <button data-action="claude-connect" disabled={phase === "downloading"} onClick={connect}>
              {phase === "downloading" ? <><span className="spinner small" /> {t("connecting")}</> : t("connect")}</button>
            <button className="outline" onClick={() => void openLink(CLAUDE_DOWNLOAD)}>{t("openClaude")}</button>
          </div>
          {dialog && <ErrorDialog {...dialog} onClose={() => setDialog(null)} />}
        </div>
      );
    }
    case "cursor": {
      // Written only when asked; "connected" only for the pinned entry of a package the
      // registry has.
      const connect = async () => {
        setPhase("installing");
        try {
          const text = await readText(CURSOR_CONFIG).catch(() => null);
          const next = withMcpServer(text, spec);
          if ("refused" in next) {
            setDialog({ title: "Cursor MCP Setup", text: `${CURSOR_CONFIG} was left as it is: ${next.refused}. Fix or remove the file, `
              + `then connect again, or add this to it yourself:\n\n${JSON.stringify(mcpConfig(spec), null, 2)}` });
            setPhase("idle");
            return;
          }
          await invoke("plugin:fs|write_text_file", { path: CURSOR_CONFIG, contents: next.text });
          setEntry("pinned");
          setPhase("idle");
        } catch (e) {
          console.error("failed to install cursor mcp:", e);
          setDialog({ title: "Cursor MCP Setup", text: `Failed to write Cursor MCP config.\n\nManually add to ~/.cursor/mcp.json:\n\n${JSON.stringify(mcpConfig(spec), null, 2)}` });
          setPhase("idle");
        }
      };
      const connected = entry === "pinned" && available;
      return (
        <div>
          <p>Give Cursor access to your screen & audio history via MCP.</p>
          {notice}
          <div className="row">
            <button data-action="cursor-connect" data-connected={connected ? "yes" : "no"} disabled={phase === "installing" || connected}
              onClick={connect}>
              {phase === "installing" ? <><span className="spinner small" /> installing...</> : connected ? "✓ connected"
                : available ? "connect" : tm("writeAnyway")}</button>
            <button className="outline" onClick={() => void openLink(CURSOR_SITE)}>open cursor</button>
          </div>
          {entry === "pinned" && !available && <p className="muted small" data-cursor-entry="written">
            {tm("writtenNotStarting", { package: spec, file: CURSOR_CONFIG })}</p>}
          {entry === "other" && <p className="muted small" data-cursor-entry="other">{tm("notPinned", { package: spec, file: CURSOR_CONFIG })}</p>}
          {dialog && <ErrorDialog {...dialog} onClose={() => setDialog(null)} />}
        </div>
      );
    }
    case "claude-code":
      return <div><p>Give Claude Code access to your screen & audio history. Run in your terminal:</p>{notice}
        <CopyBox text={claudeCodeCommand(spec)} /></div>;
    case "anythingllm":
      return (
        <div>
          <p>Give AnythingLLM access to your screen & audio history via MCP.</p>
          {notice}
          <p>1. In AnythingLLM, go to <strong>Agent Skills</strong> &gt; <strong>MCP Servers</strong></p>
          <p>2. Add this config to your <code>anythingllm_mcp_servers.json</code>:</p>
          <CopyBox text={JSON.stringify(mcpConfig(spec), null, 2)} />
          <p>3. Click <strong>Refresh</strong> in Agent Skills to load the server.</p>
        </div>
      );
    case "msty":
      return (
        <div>
          <p>Give Msty access to your screen & audio history via MCP.</p>
          {notice}
          <p>1. Open Msty and go to <strong>Settings</strong> &gt; <strong>Toolbox</strong></p>
          <p>2. Click <strong>Add New Tool</strong>, select <strong>STDIO / JSON</strong>, and paste this config:</p>
          <CopyBox text={JSON.stringify(mcpEntry(spec), null, 2)} />
          <p>3. Give the tool a name (e.g. <strong>glimmerbox</strong>) and click <strong>Add</strong></p>
          <button className="outline" onClick={() => void openLink(MSTY_SITE)}>open msty</button>
        </div>
      );
    default:
      return (
        <div>
          <p>Connect LM Studio to glimmerbox's screen & audio data, or use it as a local AI provider.</p>
          {notice}
          <button data-action="lmstudio-add-mcp" onClick={() => void openLink(lmStudioLink(spec), "LM Studio did not open")}>
            ⚡ add glimmerbox MCP to LM Studio</button>
          <ProbePanel url="http://localhost:1234/v1/models"
            read={(b) => ((b as { data?: { id?: string }[] })?.data ?? []).map((m) => String(m.id))}
            texts={{ intro: "", detected: "lm studio detected", empty: "no models loaded. load a model in lm studio to get started.",
              missing: "lm studio not detected. make sure it's running on localhost:1234." }} />
        </div>
      );
  }
}

function OtherPanel({ id }: { id: string }) {
  const chatgpt = useChatgptAccount(id === "chatgpt");
  switch (id) {
    case "ollama":
      return (
        <div>
          <p>Use Ollama as a local AI provider for glimmerbox.</p>
          <ProbePanel url="http://localhost:11434/api/tags"
            read={(b) => ((b as { models?: { name?: string }[] })?.models ?? []).map((m) => String(m.name))}
            texts={{ intro: "", detected: "ollama detected", empty: 'no models found. run "ollama pull <model>" to get started.',
              missing: "ollama not detected. make sure it's running on localhost:11434." }} />
        </div>
      );
    case "chatgpt":
      return (
        <div>
          <p>Use your ChatGPT Plus/Pro subscription as an AI provider. No API key needed.</p>
          {chatgpt.signedIn ? (
            <button className="outline" disabled={chatgpt.busy} onClick={() => void chatgpt.toggle()}>disconnect</button>
          ) : (
            <button disabled={chatgpt.busy || chatgpt.setupHint !== null} onClick={() => void chatgpt.toggle()}>
              {chatgpt.busy ? <><span className="spinner small" /> connecting...</> : "sign in with ChatGPT"}</button>
          )}
          <ChatgptAccountNotice account={chatgpt} />
        </div>
      );
    default:
      // An on-device model of another operating system: nothing to show here.
      return null;
  }
}
