import { OnboardingPage } from "../onboarding/onboarding-page";
import { mount } from "./mount";

mount(<OnboardingPage />);
