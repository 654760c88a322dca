import { HomePage } from "../home/home-page";
import { mount } from "./mount";

mount(<HomePage />);
