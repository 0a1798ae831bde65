// The web pages in a real browser: Chromium (playwright-core) against the real program on 127.0.0.1,
// run offscreen from a copy in a temporary folder whose data folder holds one account.
// Login, the root and folder listings, links to names that need escaping, a download, a delete
// and a new folder through the hidden form fields, and the logout that ends the session.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
    freePort, programFolder, startProgram, stopProgram, writeAccount, writeSettings,
} from './support.mjs';

const Program = process.env.QF_PROGRAM;
const Chromium = process.env.QF_CHROMIUM || '/usr/bin/chromium';
const Tricky = 'Tom & "Jerry" <1>.txt';
const Hashy = 'a#b?.txt';
const Umlaut = '\u00fcber.txt';
const Data = new URL('../data/browser/', import.meta.url).pathname;

// Waits for the program's exit, at most `ms` milliseconds; true when it ended.
describe('web pages in a browser', { skip: !Program && 'QF_PROGRAM is not set', timeout: 180000 }, () => {
    let dir;
    let share;
    let child;
    let browser;
    let page;
    let base;

    before(async () => {
        let data;
        ({ dir, data } = programFolder(Program, 'quillfen-browser-', ['share/Sub']));
        share = path.join(dir, 'share');

        fs.writeFileSync(path.join(share, Tricky), 'tom');
        fs.writeFileSync(path.join(share, Hashy), 'hash and question');
        fs.writeFileSync(path.join(share, Umlaut), 'umlaut');
        fs.writeFileSync(path.join(share, '.hidden'), 'never shown');
        fs.copyFileSync(path.join(Data, 'sky.jpg'), path.join(share, 'Sub', 'sky.jpg'));

        const port = await freePort();
        base = `http://127.0.0.1:${port}`;
        writeSettings(data, port, 'previewpictures=1\r\n');
        // A plain-text password in the file becomes a hash when the program loads it.
        writeAccount(data, 'anna', [
            `virt=files=${share}/;`, 'allowupload=1', 'allowmakedir=1', 'allowdel=1', 'allowremdir=1',
            'uploadspeed=0', 'downloadspeed=0',
        ]);

        child = await startProgram(dir, port);

        browser = await chromium.launch({ executablePath: Chromium, headless: true, args: ['--no-sandbox'] });
        page = await browser.newPage();
        page.setDefaultTimeout(20000);
    });

    after(async () => {
        if (browser) await browser.close();
        if (child) await stopProgram(child);
        if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    const linkTexts = () => page.locator('a.normal').allTextContents();
    const sessionId = () => page.locator('input[name="CSessionId"]').first().getAttribute('value');
    const rowOf = (name) => page.locator('tr', { has: page.getByRole('link', { name, exact: true }) }).last();

    it('logs in and lists the virtual directories at the root', async () => {
        await page.goto(base + '/');
        assert.equal(await page.title(), 'Login');
        await page.fill('input[name="username"]', 'anna');
        await page.fill('input[name="password"]', 's3cret');
        await Promise.all([page.waitForLoadState('load'), page.click('input[value="LOGIN"]')]);
        await page.waitForSelector('text=Directory Listing of /');
        assert.equal(await page.title(), '/');
        assert.deepEqual(await linkTexts(), ['files']);
        assert.equal(await page.locator('input[value="Upload"]').count(), 0);
        assert.match(await sessionId(), /^[1-9][0-9]*$/);
    });

    it('shows every name exactly as it stands, sorted, without hidden entries', async () => {
        await Promise.all([page.waitForURL(/\/files\?CSessionId=/), page.getByRole('link', { name: 'files' }).click()]);
        assert.equal(await page.title(), '/files');
        assert.deepEqual(await linkTexts(),
            ['Back to root directory', 'Up to higher level directory', 'Sub', Hashy, Tricky, Umlaut]);
        assert.match(await page.locator('body').innerText(), /3 items \(/);
    });

    it('follows a link to a name with "#" and "?" to that very file', async () => {
        const href = await page.getByRole('link', { name: Hashy, exact: true }).evaluate((a) => a.href);
        assert.ok(href.includes('/files/a%23b%3F.txt?CSessionId='), href);
        const response = await page.request.get(href);
        assert.equal(response.status(), 200);
        assert.equal(await response.text(), 'hash and question');
    });

    it('deletes a file whose name holds quotes and brackets through its hidden field', async () => {
        await Promise.all([page.waitForLoadState('load'), rowOf(Tricky).locator('input[value="delete"]').click()]);
        await page.waitForSelector('text=Directory Listing of');
        assert.equal(fs.existsSync(path.join(share, Tricky)), false);
        assert.ok(!(await linkTexts()).includes(Tricky));
    });

    it('makes a folder whose name needs escaping through the make-directory page', async () => {
        const name = 'New "dir" <x> & y';
        await Promise.all([page.waitForLoadState('load'), page.click('input[value="Make Dir"]')]);
        assert.equal(await page.title(), 'Make Directory');
        await page.fill('input[name="dir"]', name);
        await Promise.all([page.waitForLoadState('load'), page.click('input[value="Make Directory"]')]);
        assert.ok(fs.statSync(path.join(share, name)).isDirectory());
    });

    it('uploads a file into the folder shown and shows the picture previews there', async () => {
        await page.goto(`${base}/files/Sub?CSessionId=${await sessionId()}`);
        const preview = page.locator('img[src*="/QUILLFENPREVIEW/"]');
        assert.equal(await preview.count(), 1);
        await page.waitForFunction(() => {
            const img = document.querySelector('img[src*="/QUILLFENPREVIEW/"]');
            return img && img.complete && img.naturalWidth > 0;
        });
        assert.equal(await preview.evaluate((img) => img.naturalWidth), 64);

        // The form as it works without the upload script (the script has its own tests).
        await page.route('**/icon-cache/quillfen-upload.js', (route) => route.abort());
        await Promise.all([page.waitForNavigation(), page.click('input[value="Upload"]')]);
        assert.equal(await page.title(), 'Upload');
        const upload = path.join(dir, 'notes & <1>.txt');
        fs.writeFileSync(upload, 'line one\r\nline two\r\n\0end');
        await page.setInputFiles('input[type="file"]', upload);
        await Promise.all([page.waitForNavigation(), page.locator('input[value="Upload"]').click()]);
        await page.waitForSelector('text=Directory Listing of /files/Sub');
        assert.deepEqual(fs.readFileSync(path.join(share, 'Sub', 'notes & <1>.txt')), fs.readFileSync(upload));
        assert.ok((await linkTexts()).includes('notes & <1>.txt'));
        await page.unroute('**/icon-cache/quillfen-upload.js');
    });

    it('ends the session on logout', async () => {
        await page.goto(`${base}/files?CSessionId=${await sessionId()}`);
        const id = await sessionId();
        await Promise.all([page.waitForLoadState('load'), page.click('input[value="Logout"]')]);
        assert.equal(await page.title(), 'Login');
        await page.goto(`${base}/files?CSessionId=${id}`);
        assert.equal(await page.title(), 'Login');
    });
});
