// The onboarding window: five steps in a fixed order, the step to resume at stored after each
// one, the window sized per step, a short fade between steps. Once the record says the flow
// is done, the main window is shown and this one closes.
import { useEffect, useMemo, useRef, useState } from "react";
import { capture } from "../lib/analytics";
import { commands } from "../lib/commands";
import { STEPS, STEP_SIZES, StepGate, resumeStep, stepIndex, type Step } from "./flow";
import { useOnboardingStore } from "./onboarding-store";
import { EngineStep, LoginStep, PermissionsStep, ReadStep, ShortcutStep } from "./steps";
import "./onboarding.css";

const FADE_MS = 300;

export function OnboardingPage() {
  const { onboardingData, isLoading, loadOnboardingStatus } = useOnboardingStore();
  const [step, setStep] = useState<Step>("login");
  const [visible, setVisible] = useState(true);
  const gate = useRef(new StepGate("login"));

  useEffect(() => {
    void loadOnboardingStatus().then(() => {
      const resumed = resumeStep(useOnboardingStore.getState().onboardingData);
      if (resumed) {
        gate.current.settle(resumed);
        setStep(resumed);
      }
    });
  }, [loadOnboardingStatus]);

  useEffect(() => {
    if (!onboardingData.isCompleted) return;
    void commands.showWindow("Main")
      .then(() => commands.closeWindow("Onboarding"))
      .catch(() => undefined);
  }, [onboardingData.isCompleted]);

  useEffect(() => {
    const { width, height } = STEP_SIZES[step];
    void commands.setWindowSize("Onboarding", width, height).catch(() => undefined);
    setVisible(true);
    capture(`onboarding_${step}_viewed`);
  }, [step]);

  // One stable `advance` per step, each moving on only from its own step.
  const advances = useMemo(() => Object.fromEntries(STEPS.map((from) => [from, () => {
    const next = gate.current.request(from);
    if (!next) return;
    capture(`onboarding_${from}_completed`);
    capture("onboarding_step_reached", { step_name: `${from}_completed`, step_index: stepIndex(from) });
    void (async () => {
      await commands.setOnboardingStep(next).catch(() => undefined);
      setVisible(false);
      setTimeout(() => {
        gate.current.settle(next);
        setStep(next);
        setVisible(true);
      }, FADE_MS);
    })();
  }])) as Record<Step, () => void>, []);

  if (isLoading) {
    return <div className="onb-loading"><div className="onb-spinner" aria-label="loading" /></div>;
  }
  return (
    <div className="onb-frame">
      <div className="onb-drag" data-drag-region="" />
      <div className="onb-area" data-step={step} style={{ opacity: visible ? 1 : 0 }}>
        <div className="onb-inner">
          {step === "login" && <LoginStep advance={advances.login} />}
          {step === "permissions" && <PermissionsStep advance={advances.permissions} />}
          {step === "engine" && <EngineStep advance={advances.engine} />}
          {step === "read" && <ReadStep advance={advances.read} />}
          {step === "shortcut" && <ShortcutStep />}
        </div>
      </div>
    </div>
  );
}
