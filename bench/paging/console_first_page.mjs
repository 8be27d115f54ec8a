// The console's Users page in admin mode on a large homeserver: how long from opening the page
// until its first 50 rows are drawn, in Debian's Chromium (puppeteer-core from
// tests/console/browser, no browser download). Prints one line per round and the median.
//   node bench/paging/console_first_page.mjs LINK PROFILE [ROUNDS]
import {createRequire} from 'node:module';

const require = createRequire(new URL('../../tests/console/browser/package.json', import.meta.url));
const puppeteer = require('puppeteer-core');

const [link, profile, roundsText = '5'] = process.argv.slice(2);
const base = new URL(link).origin;
const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--disable-extensions'];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({executablePath: '/usr/bin/chromium', headless: true, args});
const page = await browser.newPage();
page.setDefaultTimeout(120000);
await page.goto(link, {waitUntil: 'domcontentloaded'});  // signs in
await page.waitForSelector('section.page[data-ready="true"]');
const times = [];
for (let i = 0; i < Number(roundsText); i++) {
  await page.goto('about:blank');
  const t0 = performance.now();
  await page.goto(`${base}/#/users?profile=${encodeURIComponent(profile)}`, {waitUntil: 'domcontentloaded'});
  await page.waitForFunction(() => document.querySelectorAll('table.paged tbody tr').length === 50);
  const ms = performance.now() - t0;
  times.push(ms);
  console.log(`round ${i + 1}: first 50 rows after ${ms.toFixed(0)} ms`);
}
times.sort((a, b) => a - b);
console.log(`median: ${times[Math.floor(times.length / 2)].toFixed(0)} ms (min ${times[0].toFixed(0)}, max ${times[times.length - 1].toFixed(0)})`);
await browser.close();
