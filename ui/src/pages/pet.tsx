import { mount } from "./mount";

// The pet shows its few texts in English and never renders through the translation table.
mount(<div className="desktop-pet-window" />);
