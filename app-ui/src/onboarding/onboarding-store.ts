// The web view's copy of the onboarding record, shared by every component of one window.
import { create } from "zustand";
import { commands, type CommandResult } from "../lib/commands";
import type { OnboardingRecord } from "./flow";

export interface OnboardingState {
  onboardingData: OnboardingRecord;
  isLoading: boolean;
  error: string | null;
  loadOnboardingStatus(): Promise<void>;
  completeOnboarding(): Promise<void>;
  resetOnboarding(): Promise<void>;
}

const FRESH: OnboardingRecord = { isCompleted: false, completedAt: null, currentStep: null };

// A result in the error form, or a rejection, is a failure carrying its message.
async function run<T>(call: () => Promise<CommandResult<T>>): Promise<T> {
  const result = await call();
  if (result.status === "error") throw new Error(result.error);
  return result.data;
}

function message(e: unknown, fallback: string): string {
  const text = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  return text || fallback;
}

export function createOnboardingStore(call = commands) {
  return create<OnboardingState>((set, get) => ({
    onboardingData: FRESH,
    isLoading: false,
    error: null,
    async loadOnboardingStatus() {
      set({ isLoading: true, error: null });
      try {
        const data = await run<Partial<OnboardingRecord>>(() => call.getOnboardingStatus());
        set({ onboardingData: { ...FRESH, ...data } });
      } catch (e) {
        console.error("Error loading onboarding status:", e);
        set({ error: message(e, "Failed to load onboarding status") });
      } finally {
        set({ isLoading: false });
      }
    },
    async completeOnboarding() {
      set({ isLoading: true, error: null });
      try {
        await run(() => call.completeOnboarding());
        set({ onboardingData: { ...get().onboardingData, isCompleted: true, completedAt: new Date().toISOString() } });
      } catch (e) {
        console.error("Error completing onboarding:", e);
        set({ error: message(e, "Failed to complete onboarding") });
        throw e;
      } finally {
        set({ isLoading: false });
      }
    },
    async resetOnboarding() {
      set({ isLoading: true, error: null });
      try {
        await run(() => call.resetOnboarding());
        set({ onboardingData: FRESH });
      } catch (e) {
        console.error("Error resetting onboarding:", e);
        set({ error: message(e, "Failed to reset onboarding") });
        throw e;
      } finally {
        set({ isLoading: false });
      }
    },
  }));
}

export const useOnboardingStore = createOnboardingStore();
