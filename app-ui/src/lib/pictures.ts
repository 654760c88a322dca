// The logos the pages show for integrations and model providers: the brands' marks from the
// simple-icons package (CC0), in their brand colour, and a lettered badge of our own for the few
// it lacks. They are data: addresses built into the pages' code, so none can be missing from
// the packed pages; the application's own logo is its packed icon.
import {
  siAirtable, siAnthropic, siApple, siClaude, siCursor, siDiscord, siGithub, siGooglecalendar, siHubspot, siJira, siLinear, siLmstudio,
  siLogseq, siMake, siN8n, siNotion, siNtfy, siObsidian, siOllama, siPerplexity, siTelegram, siTodoist, siToggl, siWhatsapp, siZapier,
  type SimpleIcon,
} from "simple-icons";

const svg = (body: string) =>
  `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">${body}</svg>`)}`;
const brand = (icon: SimpleIcon) => svg(`<path fill="#${icon.hex}" d="${icon.path}"/>`);
const badge = (letters: string, colour: string) => svg(`<rect width="24" height="24" rx="6" fill="${colour}"/>`
  + `<text x="12" y="16.2" font-family="sans-serif" font-size="${letters.length > 1 ? 10 : 13}" font-weight="700" `
  + `text-anchor="middle" fill="#fff">${letters}</text>`);

export const APP_LOGO = "/128x128.png";

// By tile or provider id.
export const PICTURES: Readonly<Record<string, string>> = {
  airtable: brand(siAirtable),
  anthropic: brand(siAnthropic),
  anythingllm: badge("A", "#1f2937"),
  "apple-calendar": brand(siApple),
  "apple-intelligence": brand(siApple),
  chatgpt: badge("AI", "#10a37f"),
  claude: brand(siClaude),
  cursor: brand(siCursor),
  discord: brand(siDiscord),
  custom: svg(`<rect x="3" y="3" width="18" height="7" rx="2" fill="#64748b"/><rect x="3" y="14" width="18" height="7" rx="2" fill="#64748b"/>`
    + `<circle cx="7" cy="6.5" r="1.3" fill="#fff"/><circle cx="7" cy="17.5" r="1.3" fill="#fff"/>`),
  github: brand(siGithub),
  glimmerbox: APP_LOGO,
  "google-calendar": brand(siGooglecalendar),
  hubspot: brand(siHubspot),
  jira: brand(siJira),
  linear: brand(siLinear),
  lmstudio: brand(siLmstudio),
  logseq: brand(siLogseq),
  make: brand(siMake),
  msty: badge("M", "#7c3aed"),
  n8n: brand(siN8n),
  notion: brand(siNotion),
  ntfy: brand(siNtfy),
  obsidian: brand(siObsidian),
  ollama: brand(siOllama),
  openai: badge("AI", "#10a37f"),
  openclaw: badge("OC", "#dc2626"),
  perplexity: brand(siPerplexity),
  pushover: badge("P", "#249df1"),
  slack: badge("S", "#4a154b"),
  teams: badge("T", "#5b5fc7"),
  telegram: brand(siTelegram),
  todoist: brand(siTodoist),
  toggl: brand(siToggl),
  whatsapp: brand(siWhatsapp),
  zapier: brand(siZapier),
};
