import { NotFound } from "../components/not-found";
import { mount } from "./mount";

// The shortcut reminder's window renders its page alone, without the layout's listeners.
mount(<NotFound />, { bare: window.location.pathname.startsWith("/shortcut-reminder") });
