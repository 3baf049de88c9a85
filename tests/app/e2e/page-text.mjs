// The page as the user reads it, without Playwright's visibility checks (Chromium 102 lacks what
// they use): texts laid out in the window, elements by label, forced actions.
import { until } from './lib.mjs';

// An element whose own text is `text` (or contains it), laid out in the page.
export const findText = (page, text, exact) =>
  page.evaluate(([t, ex]) => {
    const w = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT);
    for (let e = w.nextNode(); e; e = w.nextNode()) {
      const s = (e.textContent ?? '').trim();
      if ((ex ? s === t : s.includes(t)) && e.getClientRects().length > 0) return true;
    }
    return false;
  }, [text, exact]);
export const see = (page, text, timeout = 15000, exact = true) =>
  until(`"${text}" en la ventana`, () => findText(page, text, exact).catch(() => false), timeout);
export const seeSome = (page, text, timeout) => see(page, text, timeout, false);
export const bodyText = (page) => page.evaluate(() => document.body.innerText);

export const byLabel = (page, label) => page.locator(`[aria-label="${label}"]`).first();
export const button = (page, name) => page.locator(`button[aria-label="${name}"], button:text-is("${name}")`).first();
export const click = (loc) => loc.click({ force: true });
export const fill = (loc, v) => loc.fill(v, { force: true });
export const attached = (loc, timeout = 15000) => until(`${loc}`, async () => (await loc.count()) > 0, timeout);
