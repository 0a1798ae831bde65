// The web pages over HTTPS in a real browser: Chromium (playwright-core, told to accept the program's
// self-made certificate) against the real program on 127.0.0.1 with HTTPS on. A plain http address
// leads to the https one, the login and listing work, a download arrives whole and an upload is saved.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
    freePort, programFolder, startProgram, stopProgram, writeAccount, writeSettings,
} from './support.mjs';

const Program = process.env.QF_PROGRAM;
const Chromium = process.env.QF_CHROMIUM || '/usr/bin/chromium';

describe('web pages over https in a browser', { skip: !Program && 'QF_PROGRAM is not set', timeout: 180000 }, () => {
    let dir;
    let share;
    let child;
    let browser;
    let page;
    let port;
    let big;

    before(async () => {
        let data;
        ({ dir, data } = programFolder(Program, 'quillfen-https-', ['share']));
        share = path.join(dir, 'share');
        big = crypto.randomBytes(3 * 1024 * 1024 + 5);
        fs.writeFileSync(path.join(share, 'big.bin'), big);

        port = await freePort();
        writeSettings(data, port, 'https=1\r\n');
        writeAccount(data, 'anna', [
            `virt=files=${share}/;`, 'allowupload=1', 'uploadspeed=0', 'downloadspeed=0',
        ]);

        child = await startProgram(dir, port);

        browser = await chromium.launch({
            executablePath: Chromium, headless: true, args: ['--no-sandbox', '--ignore-certificate-errors'],
        });
        page = await browser.newPage();
        page.setDefaultTimeout(20000);
    });

    after(async () => {
        if (browser) await browser.close();
        if (child) await stopProgram(child);
        if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    const sessionId = () => page.locator('input[name="CSessionId"]').first().getAttribute('value');

    it('leads a plain http address to https and logs in there', async () => {
        await page.goto(`http://127.0.0.1:${port}/`);
        assert.equal(page.url(), `https://127.0.0.1:${port}/`);
        assert.equal(await page.title(), 'Login');
        await page.fill('input[name="username"]', 'anna');
        await page.fill('input[name="password"]', 's3cret');
        await Promise.all([page.waitForLoadState('load'), page.click('input[value="LOGIN"]')]);
        await page.waitForSelector('text=Directory Listing of /');
        assert.ok(page.url().startsWith('https://'), page.url());
        await Promise.all([page.waitForURL(/\/files\?CSessionId=/), page.getByRole('link', { name: 'files' }).click()]);
        assert.ok(await page.getByRole('link', { name: 'big.bin', exact: true }).isVisible());
    });

    it('downloads a file whole and uploads one over https', async () => {
        const href = await page.getByRole('link', { name: 'big.bin', exact: true }).evaluate((a) => a.href);
        assert.ok(href.startsWith('https://'), href);
        // Fetched by the page itself, so the browser's own TLS carries it.
        const fetched = await page.evaluate(async (address) => {
            const response = await fetch(address);
            const digest = await crypto.subtle.digest('SHA-256', await response.arrayBuffer());
            return { status: response.status, sha256: [...new Uint8Array(digest)]
                .map((b) => b.toString(16).padStart(2, '0')).join('') };
        }, href);
        assert.equal(fetched.status, 200);
        assert.equal(fetched.sha256, crypto.createHash('sha256').update(big).digest('hex'));

        await Promise.all([page.waitForNavigation(), page.click('input[value="Upload"]')]);
        const upload = path.join(dir, 'notes.txt');
        fs.writeFileSync(upload, 'over TLS\r\n'.repeat(20000));
        await page.setInputFiles('input[type="file"]', upload);
        // The upload page's script sends it through the resumable route, over TLS too.
        await page.locator('input[value="Upload"]').click();
        await page.waitForSelector('.qf-upload[data-state="done"]');
        assert.deepEqual(fs.readFileSync(path.join(share, 'notes.txt')), fs.readFileSync(upload));
        assert.match(await sessionId(), /^[1-9][0-9]*$/);
    });
});
