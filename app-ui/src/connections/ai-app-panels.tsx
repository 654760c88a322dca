// Panels of the AI applications in the connections section: the MCP server handed to Claude
// Desktop, Cursor, Claude Code, AnythingLLM, Msty and LM Studio; Ollama and LM Studio probed as
// local model servers; the ChatGPT sign-in. Each keeps its state only while it is shown.
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { invoke } from "../lib/bridge";
import { ChatgptAccountNotice, useChatgptAccount } from "../lib/chatgpt-sign-in";
import { commands } from "../lib/commands";
import { openExternal } from "../lib/open-external";
import { toast } from "../lib/toast";
import { usePlatform } from "../hooks/use-platform";
import { CLAUDE_CODE_COMMAND, hasMcpServer, lmStudioLink, MCP_CONFIG, MCP_ENTRY, withMcpServer } from "./connections-model";

export const AI_APP_PANELS = new Set(["claude", "cursor", "claude-code", "chatgpt", "anythingllm", "ollama", "lmstudio", "msty",
  "apple-intelligence"]);

const CURSOR_CONFIG = "~/.cursor/mcp.json";
const CLAUDE_DOWNLOAD = "https://claude.ai/download";
const CURSOR_SITE = "https://cursor.com";
const MSTY_SITE = "https://msty.app";

const readText = (path: string) => invoke<string>("plugin:fs|read_text_file", { path });

// Claude Desktop keeps its configuration only on macOS and Windows: elsewhere there is none.
export async function claudeDesktopConnected(): Promise<boolean> {
  const os = await invoke<string>("os_platform").catch(() => "unknown");
  const path = os === "macos" ? "~/Library/Application Support/Claude/claude_desktop_config.json"
    : os === "windows" ? "~/AppData/Roaming/Claude/claude_desktop_config.json" : null;
  return path ? hasMcpServer(await readText(path).catch(() => null)) : false;
}

export async function cursorConnected(): Promise<boolean> {
  return hasMcpServer(await readText(CURSOR_CONFIG).catch(() => null));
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

function CopyBox({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  return (
    <div className="copy-box">
      <pre className="code-box">{text}</pre>
      <button className="outline small" onClick={async () => {
        const r = await commands.copyTextToClipboard(text).catch(() => null) as { status?: string } | null;
        if (r?.status === "ok") {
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

export function AiAppPanel({ id }: { id: string }) {
  const t = useTranslations("connections.apps");
  const { platform } = usePlatform();
  const [phase, setPhase] = useState<string>("idle");
  const [found, setFound] = useState(false);
  const [dialog, setDialog] = useState<{ title: string; text: string } | null>(null);

  useEffect(() => {
    setPhase("idle");
    if (id === "cursor") cursorConnected().then((c) => c && setPhase("installed")).catch(() => undefined);
    if (id === "claude") claudeDesktopConnected().then(setFound).catch(() => undefined);
  }, [id]);
  const chatgpt = useChatgptAccount(id === "chatgpt");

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
            + `to add the server by hand, put this in claude desktop's configuration file:\n${JSON.stringify(MCP_CONFIG, null, 2)}\n\n`
            + `download: ${CLAUDE_DOWNLOAD}` });
          setPhase("idle");
        }
      };
      return (
        <div>
          <p>{t("claudeIntro")}</p>
          <div className="row">
            <button data-action="claude-connect" disabled={phase === "downloading"} onClick={connect}>
              {phase === "downloading" ? <><span className="spinner small" /> {t("connecting")}</> : phase === "downloaded" ? `✓ ${t("connected")}`
                : found ? `✓ ${t("reconnect")}` : t("connect")}</button>
            <button className="outline" onClick={() => openExternal(CLAUDE_DOWNLOAD).catch(() => undefined)}>{t("openClaude")}</button>
          </div>
          {phase === "downloaded" && <div className="box">{t("claudeConnected")}</div>}
          {dialog && <ErrorDialog {...dialog} onClose={() => setDialog(null)} />}
        </div>
      );
    }
    case "cursor": {
      const connect = async () => {
        setPhase("installing");
        try {
          const text = await readText(CURSOR_CONFIG).catch(() => null);
          const next = withMcpServer(text);
          if ("refused" in next) {
            setDialog({ title: "Cursor MCP Setup", text: `${CURSOR_CONFIG} was left as it is: ${next.refused}. Fix or remove the file, `
              + `then connect again, or add this to it yourself:\n\n${JSON.stringify(MCP_CONFIG, null, 2)}` });
            setPhase("idle");
            return;
          }
          await invoke("plugin:fs|write_text_file", { path: CURSOR_CONFIG, contents: next.text });
          setPhase("installed");
        } catch (e) {
          console.error("failed to install cursor mcp:", e);
          setDialog({ title: "Cursor MCP Setup", text: `Failed to write Cursor MCP config.\n\nManually add to ~/.cursor/mcp.json:\n\n${JSON.stringify(MCP_CONFIG, null, 2)}` });
          setPhase("idle");
        }
      };
      return (
        <div>
          <p>Give Cursor access to your screen & audio history via MCP.</p>
          <div className="row">
            <button data-action="cursor-connect" disabled={phase === "installing"} onClick={connect}>
              {phase === "installing" ? <><span className="spinner small" /> installing...</> : phase === "installed" ? "✓ connected" : "connect"}</button>
            <button className="outline" onClick={() => openExternal(CURSOR_SITE).catch(() => undefined)}>open cursor</button>
          </div>
          {dialog && <ErrorDialog {...dialog} onClose={() => setDialog(null)} />}
        </div>
      );
    }
    case "claude-code":
      return <div><p>Give Claude Code access to your screen & audio history. Run in your terminal:</p><CopyBox text={CLAUDE_CODE_COMMAND} /></div>;
    case "anythingllm":
      return (
        <div>
          <p>Give AnythingLLM access to your screen & audio history via MCP.</p>
          <p>1. In AnythingLLM, go to <strong>Agent Skills</strong> &gt; <strong>MCP Servers</strong></p>
          <p>2. Add this config to your <code>anythingllm_mcp_servers.json</code>:</p>
          <CopyBox text={JSON.stringify(MCP_CONFIG, null, 2)} />
          <p>3. Click <strong>Refresh</strong> in Agent Skills to load the server.</p>
        </div>
      );
    case "msty":
      return (
        <div>
          <p>Give Msty access to your screen & audio history via MCP.</p>
          <p>1. Open Msty and go to <strong>Settings</strong> &gt; <strong>Toolbox</strong></p>
          <p>2. Click <strong>Add New Tool</strong>, select <strong>STDIO / JSON</strong>, and paste this config:</p>
          <CopyBox text={JSON.stringify(MCP_ENTRY, null, 2)} />
          <p>3. Give the tool a name (e.g. <strong>glimmerbox</strong>) and click <strong>Add</strong></p>
          <button className="outline" onClick={() => openExternal(MSTY_SITE).catch(() => undefined)}>open msty</button>
        </div>
      );
    case "lmstudio":
      return (
        <div>
          <p>Connect LM Studio to glimmerbox's screen & audio data, or use it as a local AI provider.</p>
          <button onClick={() => openExternal(lmStudioLink()).catch((e: unknown) => toast({ title: "LM Studio did not open",
            description: `${e instanceof Error ? e.message : String(e)}. Is LM Studio installed?`,
            variant: "destructive" }))}>⚡ add glimmerbox MCP to LM Studio</button>
          <ProbePanel url="http://localhost:1234/v1/models"
            read={(b) => ((b as { data?: { id?: string }[] })?.data ?? []).map((m) => String(m.id))}
            texts={{ intro: "", detected: "lm studio detected", empty: "no models loaded. load a model in lm studio to get started.",
              missing: "lm studio not detected. make sure it's running on localhost:1234." }} />
        </div>
      );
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
