import { ShortcutReminderPage } from "../shortcut-reminder/shortcut-reminder-page";
import { mount } from "./mount";

mount(<ShortcutReminderPage />);
