import { useSyncExternalStore } from 'react';

/**
 * The state lives outside React so every change is computed from the latest state at once, however
 * many events arrive before a redraw. Redraws are coalesced: user actions at the next microtask,
 * channel events at most once per animation frame.
 */
export class Store<S> {
  private state: S;
  private listeners = new Set<() => void>();
  private microtaskQueued = false;
  private frameQueued = false;

  constructor(initial: S) {
    this.state = initial;
  }

  get = (): S => this.state;

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  update(fn: (s: S) => S): void {
    this.apply(fn);
    if (this.microtaskQueued) return;
    this.microtaskQueued = true;
    queueMicrotask(() => {
      this.microtaskQueued = false;
      this.notify();
    });
  }

  /** For bursts from the back end: state now, redraw with the next frame. */
  updateSoon(fn: (s: S) => S): void {
    this.apply(fn);
    if (this.frameQueued) return;
    this.frameQueued = true;
    const fire = () => {
      if (!this.frameQueued) return;
      this.frameQueued = false;
      this.notify();
    };
    // A hidden window gets no animation frames; the timer keeps the state drawn all the same.
    requestAnimationFrame(fire);
    setTimeout(fire, 100);
  }

  private apply(fn: (s: S) => S) {
    this.state = fn(this.state);
  }

  private notify() {
    for (const l of [...this.listeners]) l();
  }
}

export function useStore<S>(store: Store<S>): S {
  return useSyncExternalStore(store.subscribe, store.get);
}
