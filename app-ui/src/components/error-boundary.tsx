// The one error boundary: a render failure anywhere replaces the page with a bare error line.
import { Component, type ReactNode } from "react";

export class GlobalErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: Error) {
    console.error("Global error boundary caught:", error.message, error.stack);
    document.title = "Application error: a client-side exception has occurred";
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="global-error">
        <p>Application error: a client-side exception has occurred (see the browser console for more information).</p>
      </div>
    );
  }
}
