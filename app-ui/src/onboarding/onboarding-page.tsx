// The onboarding window: five steps in a fixed order, the step to resume at stored after each
// one, the window sized per step, a short fade between steps. Once the record says the flow
// is done, the main window is shown and this one closes.
import { useCallback, useEffect, useRef, useState } from "react";
import { capture } from "../lib/analytics";
import { commands } from "../lib/commands";
import { STEP_SIZES, nextStep, resumeStep, stepIndex, type Step } from "./flow";
import { useOnboardingStore } from "./onboarding-store";
import { EngineStep, LoginStep, PermissionsStep, ReadStep, ShortcutStep } from "./steps";
import "./onboarding.css";

const FADE_MS = 300;

export function OnboardingPage() {
  const { onboardingData, isLoading, loadOnboardingStatus } = useOnboardingStore();
  const [step, setStep] = useState<Step>("login");
  const [visible, setVisible] = useState(true);
  const transitioning = useRef(false);
  const stepRef = useRef<Step>("login");
  stepRef.current = step;

  useEffect(() => {
    void loadOnboardingStatus().then(() => {
      const resumed = resumeStep(useOnboardingStore.getState().onboardingData);
      if (resumed) setStep(resumed);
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

  const advance = useCallback(() => {
    if (transitioning.current) return;
    transitioning.current = true;
    const current = stepRef.current;
    capture(`onboarding_${current}_completed`);
    capture("onboarding_step_reached", { step_name: `${current}_completed`, step_index: stepIndex(current) });
    const next = nextStep(current);
    void (async () => {
      await commands.setOnboardingStep(next).catch(() => undefined);
      setVisible(false);
      setTimeout(() => {
        setStep(next);
        setVisible(true);
        transitioning.current = false;
      }, FADE_MS);
    })();
  }, []);

  if (isLoading) {
    return <div className="onb-loading"><div className="onb-spinner" aria-label="loading" /></div>;
  }
  return (
    <div className="onb-frame">
      <div className="onb-drag" data-drag-region="" />
      <div className="onb-area" data-step={step} style={{ opacity: visible ? 1 : 0 }}>
        <div className="onb-inner">
          {step === "login" && <LoginStep advance={advance} />}
          {step === "permissions" && <PermissionsStep advance={advance} />}
          {step === "engine" && <EngineStep advance={advance} />}
          {step === "read" && <ReadStep advance={advance} />}
          {step === "shortcut" && <ShortcutStep />}
        </div>
      </div>
    </div>
  );
}
