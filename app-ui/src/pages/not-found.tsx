import { mount } from "./mount";

mount(
  <>
    <h2>Not Found</h2>
    <p>Could not find requested resource</p>
  </>,
);
