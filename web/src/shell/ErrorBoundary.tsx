import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: Error | null;
}

/**
 * Catches a failure while drawing and shows the error card in place of the
 * interface. The shell's state lives above this boundary, so "重试" draws the
 * interface again with the same view, jobs and update state.
 */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("ui_crash", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="card error-card" role="alert" lang="zh-CN">
        <h1>界面出错</h1>
        <p className="muted">识别任务还在。下面是出错位置，点重试会重新绘制界面。</p>
        <pre>{error.message}</pre>
        <button type="button" className="btn btn-primary" onClick={() => this.setState({ error: null })}>
          重试
        </button>
      </div>
    );
  }
}
