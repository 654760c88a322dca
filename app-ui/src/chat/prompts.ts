// What an empty chat offers and the prompts behind it: the built-in summary templates (or the
// user's template pipes), the custom-summary prompt, saved templates, suggestion translations,
// follow-up questions and the prompt that asks the agent to turn an answer into a pipe.

import type { AnswerOf } from "../lib/command-answers";
import type { TemplatePipe } from "../lib/pipes";

// A template card: a built-in one or an installed template pipe (lib/pipes.ts reads those).
export type SummaryTemplate = TemplatePipe;

// Built-in templates: titles come from the translation keys `template<Key>` and `template<Key>Desc`.
export const BUILT_IN_TEMPLATES: (Omit<SummaryTemplate, "title" | "description"> & { key: string })[] = [
  { name: "automate-my-work", key: "AutomateMyWork", icon: "⚡", featured: true, prompt: [
    "You are an automation expert looking at my recorded screen and audio data.",
    "Step 1 — gather the last 24 hours with at most 6 API calls: the 15 most used apps with one raw SQL count over ocr_text grouped by app, 5 recent audio transcriptions, and 5 screen-text results for each of the top 3 apps.",
    "Step 2 — analyse the patterns: repeated tasks, context switches, manual copying.",
    "Step 3 — suggest exactly 3 pipes specific to the apps you observed, in this format:",
    "## Analyzing your workflow...", "(top apps and main activities)",
    "### ⚡ Pipe 1: <specific name>", "**What it does** ... **Why you need it** ... **How it works** ...",
    "(the same for Pipe 2 and Pipe 3)",
    "End with: reply \"create pipe 1\", \"create pipe 2\" or \"create pipe 3\" and I will build it.",
    "Rules: only apps you actually observed; name at least one app per pipe; if there are under 2 hours of data, say so; no daily-summary pipe; under 400 words after the analysis.",
  ].join("\n") },
  { name: "day-recap", key: "DayRecap", icon: "📋", featured: true, prompt:
    "Recap my day: today, the last 16 hours only, limit=10 per search, at most 5 searches.\nSections: Summary, Accomplishments (top 3 with times like \"2:30 PM\"), Key Moments, Unfinished Work, Patterns.\nOnly verifiable facts.\nEnd with \"**Next step:** [most important thing to continue]\"." },
  { name: "standup-update", key: "StandupUpdate", icon: "🏢", featured: true, prompt:
    "Write my standup update from the last 24 hours, limit=10, at most 3 searches.\nSections: Yesterday, Today, Blockers (\"None\" when there are none).\nUnder 150 words, ready to paste." },
  { name: "top-of-mind", key: "TopOfMind", icon: "💡", featured: true, prompt:
    "What is top of mind for me? Last 8 hours, limit=10, at most 4 searches.\nSections: Recurring Topics (3 or more occurrences, by frequency), Focus Areas, Unresolved Questions, Emerging Patterns.\nEnd with \"**Next step:** [most important thing to follow up on]\"." },
  { name: "ai-habits", key: "AiHabits", icon: "🤖", featured: false, prompt:
    "How did I use AI tools in the last 24 hours? One app filter per tool (ChatGPT, Claude, Copilot, Cursor, Gemini, Perplexity), limit=5, at most 6 searches.\nSections: AI Tools Used, What I Used Them For, Usage Patterns, Effectiveness. If nothing is found, say so.\nEnd with \"**Tip:** [one suggestion to use AI tools more effectively]\"." },
  { name: "morning-brief", key: "MorningBrief", icon: "🌅", featured: false, prompt:
    "Brief me for this morning from yesterday evening (the last 12-18 hours), limit=10, at most 3 searches.\nSections: Where I Left Off, Unfinished Tasks, Important Messages, Today's Context.\nEnd with \"**Start with:** [first thing to do this morning]\"." },
  { name: "time-breakdown", key: "TimeBreakdown", icon: "⏱", featured: false, prompt:
    "Break down my time over the last 12 hours, limit=10, at most 4 searches; prefer raw SQL with COUNT/GROUP BY.\nSections: By Application (duration and percentage), By Category (coding, meetings, browsing, writing, communication, other), By Project, Productivity Score (focused hours, coding plus writing, over total hours).\nEnd with \"**Suggestion:** [one specific change to improve tomorrow's productivity]\"." },
  { name: "collaboration-patterns", key: "CollaborationPatterns", icon: "👥", featured: false, prompt:
    "Who did I work with in the last 24 hours? limit=10, at most 4 searches, app filters Slack, Teams, Zoom, Discord, Mail.\nSections: People, Channels, Meeting Time, Key Discussions.\nEnd with \"**Follow up with:** [person or thread to respond to first]\"." },
  { name: "video-export", key: "ExportVideoClip", icon: "🎬", featured: false, prompt:
    "Export the last 5 minutes of my screen as a video with POST /frames/export at fps=1.0, then show the file path as inline code so the chat plays it. For a large export suggest a lower fps or a shorter range." },
  { name: "meeting-summary", key: "MeetingSummary", icon: "🤝", featured: false, prompt:
    "Summarise the meeting transcript given as context (note it if the meeting is still going on).\nSections: Meeting Summary, Key Takeaways, Action Items (as unchecked task boxes with owner and deadline), Decisions Made, Open Questions." },
];

export const TIME_PERIODS: { key: string; value: string; label: string }[] = [
  { key: "timeLast5Min", value: "5 minutes", label: "Last 5 min" },
  { key: "timeLast30Min", value: "30 minutes", label: "Last 30 min" },
  { key: "timeLast2Hours", value: "2 hours", label: "Last 2 hours" },
  { key: "timeToday", value: "today", label: "Today" },
  { key: "timePast24h", value: "24 hours", label: "Past 24h" },
  { key: "timeYesterday", value: "yesterday", label: "Yesterday" },
  { key: "timeThisWeek", value: "this week", label: "This Week" },
  { key: "timeLastWeek", value: "last week", label: "Last Week" },
];

export const QUICK_TEMPLATES: { key: string; text: string }[] = [
  { key: "templateStatusUpdate", text: "Generate a brief status update of what I accomplished" },
  { key: "templateKeyDecisions", text: "What key decisions did I make or encounter?" },
  { key: "templateActionItems", text: "Extract all action items and to-dos from my activity" },
  { key: "templateMeetingPrep", text: "Summarize context I'll need for upcoming meetings" },
  { key: "templateBlockers", text: "What problems, errors, or blockers did I encounter?" },
];

export function customSummaryPrompt(period: string, instructions: string): string {
  const focus = instructions.trim()
    ? `User instructions: ${instructions.trim()}`
    : "Provide a comprehensive summary with key activities, accomplishments, and notable moments.";
  return `Analyze my screen and audio recordings from ${period}.\n\n${focus}\n\nOnly report activities you can verify from the recordings. If uncertain, say so. Format with clear headings and bullet points.`;
}

export interface SavedTemplate {
  id: string;
  title: string;
  description: string;
  prompt: string;
  timeRange: string;
  createdAt: string;
}

export function savedTemplate(title: string, period: string, instructions: string, now: Date): SavedTemplate {
  return {
    id: `custom-${now.getTime()}`, title,
    description: instructions.trim() ? instructions.trim().slice(0, 60) : `Summary for ${period}`,
    prompt: customSummaryPrompt(period, instructions), timeRange: period, createdAt: now.toISOString(),
  };
}

const ZH_EXACT: Record<string, string> = {
  "what did I work on in the last hour?": "过去一小时我在做什么？",
  "summarize my day so far": "总结我今天的活动",
  "which apps did I use most today?": "我今天使用最频繁的应用是哪些？",
  "summarize my coding session": "总结我的编程工作",
  "any errors or warnings in my terminal?": "终端里有什么错误或警告吗？",
  "what project was I editing?": "我在编辑什么项目？",
  "summarize the pages I browsed": "总结我浏览的网页",
  "how much time did I spend browsing?": "我花了多少时间浏览网页？",
  "summarize my last meeting": "总结我上次会议",
  "what action items came up?": "有哪些待办事项？",
  "who said what in the call?": "通话中谁说了什么？",
  "list the key decisions made": "列出关键决策",
  "summarize what I wrote": "总结我写的内容",
  "what topics was I writing about?": "我写了哪些主题？",
  "summarize my conversations": "总结我的对话",
  "any messages I need to reply to?": "有需要回复的消息吗？",
  "summarize my editing timeline": "总结我的剪辑时间线",
};
const ZH_PATTERNS: [RegExp, string][] = [
  [/^what was I doing in (.+)\?$/i, "我最近在 $1 里做了什么？"],
  [/^what did I discuss on (.+)\?$/i, "我在 $1 上讨论了什么？"],
  [/^summarize "(.+)"$/i, "总结「$1」"],
  [/^what was I reading on "(.+)"\?$/i, "我在「$1」上读了什么？"],
  [/^what files did I edit in (.+)\?$/i, "我在 $1 中编辑了哪些文件？"],
  [/^what commands did I run in (.+)\?$/i, "我在 $1 中运行了哪些命令？"],
  [/^how long was my (.+) session\?$/i, "我使用 $1 多长时间？"],
  [/^show my recent notes in (.+)$/i, "显示我在 $1 中的最近笔记"],
];

export function translateSuggestion(text: string, language: string): string {
  if (language !== "zh") return text;
  if (ZH_EXACT[text]) return ZH_EXACT[text];
  for (const [re, out] of ZH_PATTERNS) if (re.test(text)) return text.replace(re, out);
  return text;
}

// The texts of a suggestions answer of the shell (its `suggestions` are plain texts), translated
// for the page's language; blank texts are dropped, so no empty button is ever drawn.
export function suggestionTexts(answer: AnswerOf<"get_cached_suggestions"> | null | undefined, language: string): string[] {
  return (answer?.suggestions ?? []).filter((s) => typeof s === "string" && s.trim() !== "").map((s) => translateSuggestion(s, language));
}

// The first two strings of the model's reply, read as a JSON array (or the first bracketed
// array inside it).
export function parseFollowUps(reply: string): string[] {
  const read = (s: string) => {
    try {
      const v = JSON.parse(s);
      return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(0, 2) : null;
    } catch {
      return null;
    }
  };
  return read(reply.trim()) ?? read(/\[[\s\S]*?\]/.exec(reply)?.[0] ?? "") ?? [];
}

export const SCHEDULES: { key: string; value: string; label: string }[] = [
  { key: "everyMorning", value: "every day at 9am", label: "Every morning (9 AM)" },
  { key: "everyEvening", value: "every day at 6pm", label: "Every evening (6 PM)" },
  { key: "everyHour", value: "every 1h", label: "Every hour" },
  { key: "everyMonday", value: "every monday at 9am", label: "Every Monday (9 AM)" },
];

const PIPE_GUIDE = `create a glimmerbox pipe that does the following.

## what is a pipe?
a pipe is a scheduled ai agent defined as one markdown file: ~/.brindlewood/pipes/{name}/pipe.md. every N minutes the system runs a coding agent with the pipe's prompt. the agent can query the screen data, write files, call outside apis and send notifications.

## pipe.md format
yaml front matter, then the prompt body:
\`\`\`
---
schedule: every 30m
enabled: true
---
your prompt here
\`\`\`

## context header
before each run the system prepends the time range derived from the schedule interval, the current date, the user's time zone, the api base url and the output directory, so the prompt needs no template variables.

## glimmerbox search API
\`\`\`
curl "http://localhost:3030/search?q=meeting&limit=20&content_type=all&start_time=2026-01-01T09:00:00Z&end_time=2026-01-01T17:00:00Z"
\`\`\`
parameters: q, content_type ("all", "ocr", "audio", "input", "accessibility"), limit (default 20), start_time, end_time (iso 8601), app_name.

## after creating the file
always use \`bun x glimmerbox@latest\` for the command line:
- install: \`bun x glimmerbox@latest pipe install ~/.brindlewood/pipes/my-pipe\`
- enable: \`bun x glimmerbox@latest pipe enable my-pipe\`

## important formatting rules
pipe.md must start with "---" on its very first line.

## task
create the pipe.md file, install it, and enable it. here is what the user wants:`;

export function schedulePipePrompt(name: string, schedule: string, prompt: string): { name: string; message: string } {
  const n = name.trim() || "scheduled-summary";
  return {
    name: n,
    message: `${PIPE_GUIDE}\n\nCreate a pipe called "${n}" with schedule: ${schedule}\n\nThe pipe should run this prompt against my glimmerbox data:\n\n${prompt.slice(0, 2000)}\n\nSend the output as a desktop notification.`,
  };
}
