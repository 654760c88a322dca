import { TimelinePage } from "../timeline-page/timeline-page";
import { mount } from "./mount";

mount(<TimelinePage />);
