// What the browser walks share: the step a failure names, waiting for a
// condition, the scripted model's next answers, and the installed chromium.
import puppeteer from 'puppeteer-core';
import fs from 'node:fs';
import path from 'node:path';

// The step under way; a failure names it (after the label, when one is set).
export const walk = {step: 'start', label: ''};

export function fail(message) { throw new Error('[' + (walk.label ? walk.label + ' ' : '') + walk.step + '] ' + message); }
export function check(ok, message) { if (!ok) fail(message); }
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A minute by default: under load a turn's step can take many seconds, and a
// wait ends as soon as what it waits for holds.
export async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) fail('timed out waiting for ' + what);
    await sleep(40);
  }
}

// A click on what the page renders anew as it refreshes (a side panel's
// rows): one replaced between the find and the click is found again.
export async function clickRendered(page, selector, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await page.click(selector);
    } catch (e) {
      if (!/detached|not clickable/i.test(String(e && e.message)) || Date.now() > end) throw e;
    }
    await sleep(40);
  }
}

// The scripted provider at model answers these turns next, in order.
export async function scriptTurns(model, turns) {
  const r = await fetch(model + '/script', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({turns})});
  check(r.status === 204, 'the provider refused the script');
}
export async function scriptState(model) { return (await fetch(model + '/script')).json(); }

// The installed chromium, headless, with a profile of its own under tmp.
export async function launchBrowser(tmp) {
  const profile = fs.mkdtempSync(path.join(tmp, 'profile-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile, '--window-size=1400,900'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return puppeteer.launch({executablePath: '/usr/bin/chromium', headless: true, args, defaultViewport: {width: 1400, height: 900}});
}
