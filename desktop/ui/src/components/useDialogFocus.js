import { useEffect } from 'react';

// Focus goes into the dialog when it opens, and back where it was when it closes. A passive
// effect: its clean-up runs after the commit that lifts `inert` from the content beneath, which an
// inert element would otherwise refuse.
export function useDialogFocus(ref) {
  useEffect(() => {
    const before = document.activeElement;
    const dialog = ref.current;
    if (dialog && !dialog.contains(document.activeElement)) dialog.focus({ preventScroll: true });
    return () => {
      if (before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [ref]);
}

// React 18 passes unknown attributes as strings: `inert` is set with "" and left out with undefined.
export const inertWhen = (covered) => (covered ? '' : undefined);
