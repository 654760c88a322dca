// The login-required dialog's one flag per window, and the check pages make before actions
// that need an account.
import { create } from "zustand";

interface LoginDialogState {
  isOpen: boolean;
  setIsOpen(open: boolean): void;
  // True when the user has a token; otherwise opens the dialog (unless told not to) and says no.
  checkLogin(user: { token?: unknown } | null | undefined, open?: boolean): boolean;
}

export const useLoginDialog = create<LoginDialogState>((set) => ({
  isOpen: false,
  setIsOpen: (isOpen) => set({ isOpen }),
  checkLogin: (user, open = true) => {
    if (typeof user?.token === "string" && user.token !== "") return true;
    if (open) set({ isOpen: true });
    return false;
  },
}));
