import { TimelineView } from "../timeline/timeline-view";
import { mount } from "./mount";
import { checkFirstRunNotification } from "../onboarding/first-run";

mount(<TimelineView />);
void checkFirstRunNotification();
