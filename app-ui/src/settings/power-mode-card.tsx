// The power-mode card: the engine's power status polled every 5 s, and the user's choice sent
// to the engine, which applies it itself (no restart).
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { engine, engineData, type EngineSchemas } from "../lib/engine";
import { Card } from "./controls";

export type PowerStatus = EngineSchemas["PowerStatusResponse"];

const PROFILE_KEYS = {
  performance: ["performance", "fullCaptureQualityFrequency"],
  balanced: [null, "reducedCaptureFrequencyLowerQuality"],
  saver: ["batterySaver", "minimalCaptureAggressivePowerSaving"],
} as const;

const MODES = [["auto", "auto", "adjustsBasedBatteryState"], ["performance", "performance", "fullQualityIgnoreBattery"],
  ["battery_saver", "batterySaver", "maximumPowerSaving"]] as const;

export function batteryText(s: PowerStatus["state"]): string {
  return s.battery_pct === null || s.battery_pct === undefined ? "AC" : `${Math.round(s.battery_pct)}%`;
}

export function PowerModeCard() {
  const t = useTranslations("settings.batterySaver");
  const { updateSettings } = useSettings();
  const [status, setStatus] = useState<PowerStatus | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  useEffect(() => {
    let gone = false;
    const poll = () => engineData(engine.GET("/power")).then((s) => !gone && setStatus(s), () => undefined)
      .finally(() => !gone && setLoaded(true));
    void poll();
    const timer = setInterval(poll, 5000);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);

  if (!loaded && !status) {
    return <Card name="power"><div className="setting-title">{t("powerMode")}</div><div className="setting-description">{t("loading")}</div></Card>;
  }
  if (!status) return null;

  const choose = async (mode: PowerStatus["user_pref"]) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      const next = await engineData(engine.POST("/power", { body: { mode } }));
      setStatus(next);
      await updateSettings({ powerMode: mode });
    } catch {
      // The last status stays on screen.
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const [labelKey, descKey] = PROFILE_KEYS[status.active_profile] ?? PROFILE_KEYS.balanced;
  const throttled = status.state.thermal_state === "serious" || status.state.thermal_state === "critical";
  const low = status.state.battery_pct !== null && status.state.battery_pct <= 20;
  return (
    <Card name="power">
      <div className="setting-row">
        <div className="setting-text">
          <div className="setting-title">{t("powerMode")}</div>
          <div className="setting-description">{t("controlsCaptureFrequencyQualityTranscription")}</div>
        </div>
        <div className="setting-control" data-field="battery">
          {status.state.on_ac ? "⚡" : low ? "▁" : "▮"} {batteryText(status.state)}
          {status.state.on_ac && ` (${t("charging")})`}
        </div>
      </div>
      <div className="setting-description" data-field="active-profile">
        {labelKey ? t(labelKey) : "Balanced"} — {t(descKey)}
      </div>
      <div className="mode-buttons">
        {MODES.map(([value, label, desc]) => (
          <button key={value} data-power-mode={value} className={`mode-button ${status.user_pref === value ? "selected" : ""}`}
            disabled={busy} onClick={() => choose(value)}>
            <span className="mode-label">{t(label)}</span>
            <span className="mode-description">{t(desc)}</span>
          </button>
        ))}
      </div>
      {throttled && <div className="warning-note" data-field="throttled">{t("systemThermallyThrottledBatterySaver")}</div>}
    </Card>
  );
}
