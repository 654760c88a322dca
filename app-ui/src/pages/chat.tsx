import { ChatView } from "../chat/chat-view";
import "../chat/chat.css";
import { mount } from "./mount";

mount(<ChatView />);
