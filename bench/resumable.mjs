// The browser half of bench/resumable.sh: node resumable.mjs CHROMIUM BASE SESSION FILE
// Opens the upload page of the account's folder, gives the upload script FILE and prints the seconds
// from the click on Upload until the script reports the file received.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [executablePath, base, session, file] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
    const page = await browser.newPage();
    page.setDefaultTimeout(600000);
    await page.goto(`${base}/files/?CSessionId=${session}`);
    await Promise.all([page.waitForNavigation(), page.click('input[value="Upload"]')]);
    await page.setInputFiles('input[type="file"]', file);
    const start = performance.now();
    await page.click('input[value="Upload"]');
    await page.waitForSelector('.qf-upload[data-state]');
    const state = await page.getAttribute('.qf-upload', 'data-state');
    if (state !== 'done') throw new Error(await page.textContent('.qf-result'));
    console.log(((performance.now() - start) / 1000).toFixed(3));
} finally {
    await browser.close();
}
