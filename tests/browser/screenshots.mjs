// Takes the web pages' screenshots for the user guide: the login page and a folder listing, also on a
// phone's narrow screen, from the real program run offscreen on 127.0.0.1 with a sample share, in
// Chromium (playwright-core).
// Usage: node tests/browser/screenshots.mjs [program] [output folder]
//   defaults: build/quillfen and docs/screenshots/

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
    freePort, programFolder, startProgram, stopProgram, writeAccount, writeSettings,
} from './support.mjs';

const Root = new URL('../../', import.meta.url).pathname;
const Program = path.resolve(process.argv[2] || process.env.QF_PROGRAM || path.join(Root, 'build/quillfen'));
const Output = path.resolve(process.argv[3] || path.join(Root, 'docs/screenshots'));
const Chromium = process.env.QF_CHROMIUM || '/usr/bin/chromium';
const Sky = new URL('../data/browser/sky.jpg', import.meta.url).pathname;

const { dir, data } = programFolder(Program, 'quillfen-shots-', ['Shared/Holiday 2026', 'Shared/Music']);
let child;
let browser;
try {
    const share = path.join(dir, 'Shared');

    // A small sample share: pictures with previews, a song list, documents.
    for (const name of ['beach.jpg', 'harbour.jpg', 'sunset.jpg'])
        fs.copyFileSync(Sky, path.join(share, 'Holiday 2026', name));
    fs.writeFileSync(path.join(share, 'Holiday 2026', 'route.txt'), 'Day 1: the coast road\nDay 2: the harbour\n');
    fs.writeFileSync(path.join(share, 'Holiday 2026', 'tickets.pdf'), Buffer.alloc(48213, 1));
    fs.writeFileSync(path.join(share, 'Holiday 2026', 'video.mp4'), Buffer.alloc(1572864, 2));
    fs.writeFileSync(path.join(share, 'Music', 'playlist.m3u'), '#EXTM3U\n');

    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    writeSettings(data, port, 'previewpictures=1\r\nthumbwidth=96\r\nthumbheight=96\r\n');
    writeAccount(data, 'anna', [
        `virt=holiday=${share}/Holiday 2026/;music=${share}/Music/;`, 'allowupload=1', 'allowmakedir=1',
        'allowdel=1', 'allowremdir=0', 'uploadspeed=0', 'downloadspeed=0',
    ]);

    child = await startProgram(dir, port);

    browser = await chromium.launch({ executablePath: Chromium, headless: true, args: ['--no-sandbox'] });
    // The pages are no taller than their content.
    const page = await browser.newPage({ viewport: { width: 900, height: 200 } });
    fs.mkdirSync(Output, { recursive: true });

    await page.goto(base + '/');
    await page.fill('input[name="username"]', 'anna');
    await page.screenshot({ path: path.join(Output, 'web-login.png'), fullPage: true });

    await page.fill('input[name="password"]', 's3cret');
    await Promise.all([page.waitForLoadState('load'), page.click('input[value="LOGIN"]')]);
    await page.waitForSelector('text=Directory Listing of /');
    await Promise.all([page.waitForLoadState('load'), page.getByRole('link', { name: 'holiday', exact: true }).click()]);
    await page.waitForFunction(() => [...document.images].every((img) => img.complete));
    await page.screenshot({ path: path.join(Output, 'web-listing.png'), fullPage: true });
    // The same two on a phone, 390 CSS pixels wide.
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await phone.goto(base + '/');
    await phone.fill('input[name="username"]', 'anna');
    await phone.screenshot({ path: path.join(Output, 'web-login-phone.png'), fullPage: true });
    await phone.goto(page.url());
    await phone.waitForFunction(() => [...document.images].every((img) => img.complete));
    await phone.screenshot({ path: path.join(Output, 'web-listing-phone.png'), fullPage: true });
    console.log(`written: ${['web-login', 'web-listing', 'web-login-phone', 'web-listing-phone']
        .map((name) => path.join(Output, name + '.png')).join(', ')}`);
} finally {
    if (browser) await browser.close();
    if (child) await stopProgram(child);
    fs.rmSync(dir, { recursive: true, force: true });
}
