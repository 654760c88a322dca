import { NotificationPanel } from "../notification/notification-panel";
import { mount } from "./mount";

mount(<NotificationPanel />);
