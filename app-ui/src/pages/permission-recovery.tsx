import { PermissionRecoveryPage } from "../permission-recovery/permission-recovery-page";
import { mount } from "./mount";

mount(<PermissionRecoveryPage />);
