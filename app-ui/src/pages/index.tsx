import { TimelinePage } from "../timeline-page/timeline-page";
import { mount } from "./mount";
import { checkFirstRunNotification } from "../onboarding/first-run";

mount(<TimelinePage />);
void checkFirstRunNotification();
