import { SearchPage } from "../search/search-page";
import { mount } from "./mount";

// The search window is see-through: only the panel's card is drawn.
document.documentElement.classList.add("transparent-page");
mount(<SearchPage />);
