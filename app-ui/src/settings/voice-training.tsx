// The user's speaker name with suggestions from the engine's speakers, and the 30-second voice
// training: a passage to read aloud, then train_voice over the last two minutes of input.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { commands, type CommandResult } from "../lib/commands";
import { engine, engineData } from "../lib/engine";
import { toast } from "../lib/toast";
import { Card } from "./controls";

type Change = (partial: Record<string, unknown>, restart?: boolean) => Promise<void>;

const PASSAGE = [
  "Every second, your eyes take in far more than you will ever notice. Light arrives as a flood of colour, edges and motion, and almost all of it is quietly set aside before it reaches your thoughts.",
  "What remains is a thin thread: the sentence you were reading, the face in the meeting, the number you meant to write down. The rest slips away, and by evening most of the day has gone with it.",
  "The brain is very good at this filtering. It keeps you focused and calm, but it also means that the message you skimmed at ten in the morning is gone when you need it again at four.",
  "Glimmerbox keeps what flows through your screen and your speakers as a searchable memory on your own computer. Words you saw, things you said and what others said to you can be found again in seconds.",
  "Reading this passage at your normal pace lets it learn the sound of your voice, so that your own words are marked as yours in every transcript, on every device you use, without any extra effort.",
];

export function VoiceTraining(p: { change: Change }) {
  const t = useTranslations("settings.recording");
  const { settings } = useSettings();
  const name = typeof settings.userName === "string" ? settings.userName : "";
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [focused, setFocused] = useState(false);
  const [dialog, setDialog] = useState(false);
  const [left, setLeft] = useState(30);
  const tick = useRef<ReturnType<typeof setInterval> | null>(null);

  useEffect(() => {
    if (!name.trim()) {
      setSuggestions([]);
      return;
    }
    const ctl = new AbortController();
    const timer = setTimeout(() => {
      engineData(engine.GET("/speakers/search", { params: { query: { name: name.trim() } }, signal: ctl.signal }))
        .then((list) => setSuggestions(list.map((s) => s.name).filter(Boolean)))
        .catch(() => undefined);
    }, 300);
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, [name, settings.port]);

  const stopTick = () => {
    if (tick.current) clearInterval(tick.current);
    tick.current = null;
  };
  useEffect(() => stopTick, []);

  const train = () => {
    if (!name.trim()) return toast({ title: "enter your name first", variant: "destructive" });
    setLeft(30);
    setDialog(true);
    stopTick();
    tick.current = setInterval(() => setLeft((s) => {
      if (s <= 1) stopTick();
      return Math.max(0, s - 1);
    }), 1000);
  };

  const finish = async () => {
    stopTick();
    setDialog(false);
    const now = Date.now();
    const res = (await commands.trainVoice(name.trim(), new Date(now - 120_000).toISOString(), new Date(now).toISOString())
      .catch((e: unknown) => ({ status: "error", error: String(e) }))) as CommandResult;
    if (res.status === "ok") toast({ title: "voice training started", description: "青梧阁会在后台识别你的声音 — 这可能需要几分钟" });
    else toast({ title: "failed to start voice training", description: res.error, variant: "destructive" });
  };

  const done = Math.round(((30 - left) / 30) * 100);
  return (
    <Card name="user-name">
      <div className="setting-row">
        <div className="setting-text">
          <div className="setting-title">{t("name")}<span className="setting-tip" title={t("nameTranscriptsClickTrainSpeak")}>ⓘ</span></div>
        </div>
        <div className="setting-control popover-anchor">
          <input className="text-input" data-field="user-name" placeholder="e.g. Alice" value={name}
            onChange={(e) => void p.change({ userName: e.target.value }, false)}
            onFocus={() => setFocused(true)} onBlur={() => setTimeout(() => setFocused(false), 150)} />
          {focused && suggestions.length > 0 && (
            <div className="popover-list" data-field="speaker-suggestions">
              {suggestions.map((s) => (
                <button key={s} className="list-entry" onMouseDown={(e) => e.preventDefault()} onClick={() => {
                  void p.change({ userName: s }, false);
                  setFocused(false);
                }}>{s}</button>
              ))}
            </div>
          )}
          <button className="small-button" data-action="train" disabled={dialog || !name.trim()} onClick={train}>{t("train")}</button>
        </div>
      </div>
      {dialog && (
        <div className="modal-backdrop" onClick={() => { stopTick(); setDialog(false); }}>
          <div className="modal" role="dialog" data-dialog="voice-training" onClick={(e) => e.stopPropagation()}>
            <h3>{t("readAloud")}</h3>
            <p className="setting-description">{t("speakNaturallyNormalPaceHelps")}</p>
            <div className="passage">{PASSAGE.map((para, i) => <p key={i}>{para}</p>)}</div>
            <div className="setting-row">
              <span>{left > 0 ? t("sRemaining", { seconds: left }) : t("doneClickFinish")}</span>
              <span>{done}%</span>
            </div>
            <div className="progress"><span style={{ width: `${done}%` }} /></div>
            <button className="small-button" data-action="finish-training" disabled={left > 25} onClick={finish}>
              {left > 25 ? t("keepReading") : left > 0 ? t("finishEarly") : t("done")}
            </button>
          </div>
        </div>
      )}
    </Card>
  );
}
