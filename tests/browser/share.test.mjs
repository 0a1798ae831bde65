// A share link in a real browser: Chromium (playwright-core) logs in to the real program on
// 127.0.0.1 as an account that may share, makes a password link to a file from the listing's Share
// button, and a visitor in a fresh browser (no session, no cookies) opens the link, is asked for the
// password, enters it and downloads the file byte for byte.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
    endRun, freePort, launchChromium, programFolder, startProgram, writeAccount, writeSettings,
} from './support.mjs';

const Program = process.env.QF_PROGRAM;

describe('a share link', { skip: !Program && 'QF_PROGRAM is not set', timeout: 120000 }, () => {
    let dir;
    let child;
    let browser;
    let base;
    const bytes = crypto.randomBytes(200000);

    before(async () => {
        let data;
        ({ dir, data } = programFolder(Program, 'quillfen-share-', ['share'], { icons: false }));
        const share = path.join(dir, 'share');
        fs.writeFileSync(path.join(share, 'report.bin'), bytes);

        const port = await freePort();
        base = `http://127.0.0.1:${port}`;
        writeSettings(data, port);
        writeAccount(data, 'sara', [
            `virt=files=${share}/;`, 'uploadspeed=0', 'downloadspeed=0', 'allowshare=1',
        ]);

        child = await startProgram(dir, port);
        browser = await launchChromium();
    });

    after(async () => {
        await endRun({ browser, child, dir });
    });

    it('is made from the listing and opened with its password by a visitor', async () => {
        // The account: log in, open the share, press "share" on the file's row, fill in the form.
        const owner = await browser.newContext();
        const page = await owner.newPage();
        await page.goto(base + '/');
        await page.fill('input[name="username"]', 'sara');
        await page.fill('input[name="password"]', 's3cret');
        await Promise.all([page.waitForNavigation(), page.click('input[value="LOGIN"]')]);
        await Promise.all([page.waitForNavigation(), page.click('a:text-is("files")')]);
        await Promise.all([page.waitForNavigation(),
            page.click('tr:has(a:text-is("report.bin")) input[value="share"]')]);
        assert.equal(await page.title(), 'Share');
        await page.fill('input[name="password"]', 'open sesame');
        await Promise.all([page.waitForNavigation(), page.click('input[value="Create Link"]')]);
        assert.equal(await page.title(), 'Share Link');
        const link = await page.getAttribute('a[href*="/s/"]', 'href');
        assert.match(link, new RegExp(`^${base}/s/[A-Za-z0-9_-]{22}$`));
        assert.equal(await page.textContent('a[href*="/s/"]'), link);
        await owner.close();

        // The visitor: a fresh browser, asked for the password first.
        const visitor = await browser.newContext({ acceptDownloads: true });
        const guest = await visitor.newPage();
        const first = await guest.goto(link);
        assert.equal(first.status(), 200);
        assert.equal(await guest.locator('text=report.bin').count(), 0, 'nothing of the file before the password');
        await guest.fill('input[name="password"]', 'wrong');
        await Promise.all([guest.waitForNavigation(), guest.click('input[value="Open"]')]);
        assert.ok((await guest.content()).includes('Wrong password.'));
        await guest.fill('input[name="password"]', 'open sesame');
        await Promise.all([guest.waitForNavigation(), guest.click('input[value="Open"]')]);
        assert.equal(guest.url(), link);
        assert.equal(await guest.title(), 'report.bin');

        const [cookie] = await visitor.cookies();
        assert.equal(cookie.name, 'qfshare');
        assert.equal(cookie.httpOnly, true);
        assert.equal(cookie.sameSite, 'Strict');
        assert.equal(cookie.path, new URL(link).pathname);

        const [download] = await Promise.all([guest.waitForEvent('download'), guest.click('a:text-is("report.bin")')]);
        assert.equal(download.suggestedFilename(), 'report.bin');
        const saved = await download.path();
        assert.ok(fs.readFileSync(saved).equals(bytes), 'the file arrives byte for byte');
        await visitor.close();
    });
});
