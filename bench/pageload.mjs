// The browser half of bench/pageload.sh:
//   node pageload.mjs CHROMIUM RUNS DEBUG_LOG OURS NGINX PER_FILE OTHER PHOTOS MIXED MIXED_NGINX
// (the addresses of the program's listing, nginx's static copy, the page with one icon address per
// file, the second folder, the photo folder, the folders of files and photos with "%d" for the run's
// number and nginx's static copy of one of them). Prints the figures and the ratios.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [executablePath, runsText, debugLog, ours, nginx, perFile, other, photos, mixed, mixedNginx] = process.argv.slice(2);
const runs = Number(runsText);
const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--no-first-run', '--disable-sync'];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const debugCount = (part) => fs.readFileSync(debugLog, 'utf8').split(part).length - 1;
const isIcon = (url) => new URL(url).pathname.startsWith('/icon-cache/') && !url.endsWith('/FolderExt.bmp');

// Loads `url` in `page` until its load event; the time in ms and the requests made.
async function load(page, url) {
    const requests = [];
    const listener = (request) => requests.push(request.url());
    page.on('request', listener);
    const start = performance.now();
    const response = await page.goto(url, { waitUntil: 'load', timeout: 120000 });
    const ms = performance.now() - start;
    page.off('request', listener);
    if (!response || response.status() !== 200) throw new Error(`${url} answered ${response && response.status()}`);
    return { ms, requests };
}

// One load in a fresh context: an empty cache.
async function coldLoad(browser, url) {
    const context = await browser.newContext();
    try {
        return await load(await context.newPage(), url);
    } finally {
        await context.close();
    }
}

const browser = await chromium.launch({ executablePath, headless: true, args: flags });
try {
    // 1. Cold loads: the program and nginx in turn, each run starting with the other, so that the
    // machine's load falls on both alike; then the page with per-file icons, whose thousand
    // connections would otherwise weigh on the run after it.
    const times = { ours: [], nginx: [], perFile: [] };
    const icons = {};
    const measure = async (name, url) => {
        const { ms, requests } = await coldLoad(browser, url);
        times[name].push(ms);
        icons[name] = requests.filter(isIcon).length;
    };
    for (let run = 0; run < runs; ++run) {
        const pair = [['ours', ours], ['nginx', nginx]];
        if (run % 2) pair.reverse();
        for (const [name, url] of pair) await measure(name, url);
    }
    for (let run = 0; run < runs; ++run) await measure('perFile', perFile);
    const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
    const row = (label, name) => console.log(`${label.padEnd(44)} ${m[name].toFixed(0).padStart(7)} ms  ` +
        `(${icons[name]} icon requests; runs ${times[name].map((t) => t.toFixed(0)).join(', ')})`);
    console.log('listing of 1,000 files of ten types, cold cache, until load:');
    row('  program, icons by type', 'ours');
    row('  nginx, static copy of the same page and icons', 'nginx');
    row('  program, one icon address per file', 'perFile');
    console.log(`  ratio program / nginx:          ${(m.ours / m.nginx).toFixed(2)}  (goal <= 1.10)`);
    console.log(`  speed-up over per-file icons:   ${(m.perFile / m.ours).toFixed(2)}x (goal >= 4)`);

    // 2. Warm cache: a second folder of the same types asks for no icon.
    {
        const context = await browser.newContext();
        const page = await context.newPage();
        await load(page, ours);
        const before = debugCount(', Icon-cache: type');
        const { ms, requests } = await load(page, other);
        const served = debugCount(', Icon-cache: type') - before;
        // Playwright reports images taken from the browser's cache as requests too: what reached
        // the program is counted by its debug lines.
        console.log(`second folder, warm cache: ${served} icon requests reached the program (goal: none); ` +
            `${requests.filter(isIcon).length} icons taken from the browser's cache; ${ms.toFixed(0)} ms`);
        await context.close();
    }

    // 3. Previews: one browser lists the photos twice; then a fresh browser once more.
    {
        const made = () => debugCount('> Made preview ');
        const context = await browser.newContext();
        const page = await context.newPage();
        const served = () => debugCount('> Served preview ');
        const before = made();
        const first = await load(page, photos);
        const afterFirst = made();
        const servedFirst = served();
        const second = await load(page, photos);
        const afterSecond = made();
        const servedSecond = served() - servedFirst;
        await context.close();
        const fresh = await coldLoad(browser, photos);
        const afterFresh = made();
        console.log('50 photos of 4000 x 3000 with previews, listed twice in one browser:');
        console.log(`  first load:   ${first.ms.toFixed(0).padStart(6)} ms, ${afterFirst - before} previews decoded`);
        console.log(`  second load:  ${second.ms.toFixed(0).padStart(6)} ms, ${afterSecond - afterFirst} previews decoded, ` +
            `${servedSecond} preview requests reached the program`);
        console.log(`  ratio second / first: ${(second.ms / first.ms).toFixed(2)} (goal <= 0.30, nothing decoded)`);
        console.log(`  a new browser (empty cache) after that: ${fresh.ms.toFixed(0)} ms, ` +
            `${afterFresh - afterSecond} previews decoded (the program's own cache)`);
    }

    // 4. Files and photos, cold: every run a new context and a folder whose previews the program
    // has not made yet; the program and nginx in turn, each run starting with the other.
    {
        const made = () => debugCount('> Made preview ');
        const mixedTimes = { ours: [], nginx: [] };
        let decoded = 0;
        for (let run = 0; run < runs; ++run) {
            const pair = [['ours', mixed.replace('%d', String(run + 1))], ['nginx', mixedNginx]];
            if (run % 2) pair.reverse();
            for (const [name, url] of pair) {
                const before = made();
                const { ms } = await coldLoad(browser, url);
                if (name === 'ours') decoded += made() - before;
                mixedTimes[name].push(ms);
            }
        }
        const mo = median(mixedTimes.ours);
        const mn = median(mixedTimes.nginx);
        const list = (name) => mixedTimes[name].map((t) => t.toFixed(0)).join(', ');
        console.log('1,000 files and 50 photos of 4000 x 3000 with previews, cold, until load:');
        console.log(`  program, previews made on request:          ${mo.toFixed(0).padStart(7)} ms  ` +
            `(${decoded} previews decoded; runs ${list('ours')})`);
        console.log(`  nginx, static copy with previews made before: ${mn.toFixed(0).padStart(5)} ms  (runs ${list('nginx')})`);
        console.log(`  ratio program / nginx:          ${(mo / mn).toFixed(2)}  (goal <= 0.90)`);
    }
} finally {
    await browser.close();
}
