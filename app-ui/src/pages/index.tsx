import { TimelineView } from "../timeline/timeline-view";
import { mount } from "./mount";

mount(<TimelineView />);
