// Settings-dialog sections of this folder, by section id.
import type { ComponentType } from "react";
import { MeetingsSection } from "./meetings-section";
import { MemoriesSection } from "./memories-section";
import { AccountSection } from "./account-section";
import { AboutSection } from "./about-section";

export const RECORD_SECTIONS: Record<string, ComponentType> = {
  meetings: MeetingsSection, memories: MemoriesSection, account: AccountSection, about: AboutSection,
};
