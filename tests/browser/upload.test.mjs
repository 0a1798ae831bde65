// The upload page's script in Chromium against the real program on 127.0.0.1: two files chosen at
// once, a file dropped onto the page, a part whose request fails and is tried again, and an upload
// cut short by a closed tab that goes on from where it stopped when the same file is chosen again.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
    endRun, freePort, launchChromium, programFolder, startProgram, writeAccount, writeSettings,
} from './support.mjs';

const Program = process.env.QF_PROGRAM;
const MiB = 1024 * 1024;

describe('the upload page in a browser', { skip: !Program && 'QF_PROGRAM is not set', timeout: 240000 }, () => {
    let dir;
    let share;
    let child;
    let browser;
    let context;
    let base;
    let session;

    before(async () => {
        let data;
        ({ dir, data } = programFolder(Program, 'quillfen-upload-', ['share', 'local']));
        share = path.join(dir, 'share');
        const port = await freePort();
        base = `http://127.0.0.1:${port}`;
        writeSettings(data, port);
        writeAccount(data, 'anna', [
            `virt=files=${share}/;`, 'allowupload=1', 'allowmakedir=1', 'allowdel=1', 'allowremdir=1',
            'uploadspeed=0', 'downloadspeed=0',
        ]);
        child = await startProgram(dir, port);
        browser = await launchChromium();
        context = await browser.newContext();
        const page = await context.newPage();
        await page.goto(base + '/');
        await page.fill('input[name="username"]', 'anna');
        await page.fill('input[name="password"]', 's3cret');
        await Promise.all([page.waitForLoadState('load'), page.click('input[value="LOGIN"]')]);
        session = await page.locator('input[name="CSessionId"]').first().getAttribute('value');
        await page.close();
    });

    after(async () => {
        await endRun({ browser, child, dir });
    });

    // A new tab on the upload page of the share (the session comes from the context's login).
    async function uploadPage() {
        const page = await context.newPage();
        page.setDefaultTimeout(60000);
        await page.goto(`${base}/files?CSessionId=${session}`);
        await Promise.all([page.waitForNavigation(), page.click('input[value="Upload"]')]);
        assert.equal(await page.title(), 'Upload');
        assert.equal(await page.locator('input[type="file"]').evaluate((input) => input.multiple), true);
        return page;
    }

    // A file of `size` random bytes in the local folder.
    function localFile(name, size) {
        const file = path.join(dir, 'local', name);
        fs.writeFileSync(file, crypto.randomBytes(size));
        return file;
    }

    const arrived = (name, file) => fs.readFileSync(path.join(share, name)).equals(fs.readFileSync(file));

    it('takes two files at once, each with its progress bar', async () => {
        const page = await uploadPage();
        const files = [localFile('one.bin', 3 * MiB), localFile('two.bin', 10 * MiB + 5)];
        await page.setInputFiles('input[type="file"]', files);
        await page.click('input[value="Upload"]');
        assert.equal(await page.locator('#qf-uploads progress').count(), 2);
        await page.waitForFunction(() => document.querySelectorAll('.qf-upload[data-state="done"]').length === 2);
        assert.ok(arrived('one.bin', files[0]));
        assert.ok(arrived('two.bin', files[1]));
        assert.match(await page.locator('.qf-result').first().textContent(), /one\.bin received/);
        await page.close();
    });

    it('takes a file dropped onto the page', async () => {
        const page = await uploadPage();
        await page.evaluate(() => {
            const transfer = new DataTransfer();
            transfer.items.add(new File(['dropped text\r\n'], 'dropped.txt', { type: 'text/plain' }));
            document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        });
        await page.waitForSelector('.qf-upload[data-state="done"]');
        assert.equal(fs.readFileSync(path.join(share, 'dropped.txt'), 'utf8'), 'dropped text\r\n');
        await page.close();
    });

    it('tries a failed part again from the offset the server reports', async () => {
        const page = await uploadPage();
        const file = localFile('retry.bin', 20 * MiB);
        let patches = 0;
        await page.route('**/.uploads/**', (route) => {
            if (route.request().method() === 'PATCH' && ++patches === 2) return route.abort('connectionreset');
            return route.continue();
        });
        await page.setInputFiles('input[type="file"]', file);
        await page.click('input[value="Upload"]');
        await page.waitForSelector('.qf-upload[data-state="done"]');
        assert.ok(arrived('retry.bin', file));
        assert.ok(patches >= 4, `${patches} parts`); // three parts and the one tried again
        await page.close();
    });

    it('goes on where a closed tab stopped when the same file is chosen again', async () => {
        const file = localFile('resume.bin', 24 * MiB);
        let page = await uploadPage();
        // Only the first part reaches the server; every later one fails before it leaves the tab,
        // so the tab is closed with the upload cut short however fast the parts would go.
        let patches = 0;
        await page.route('**/.uploads/**', (route) => {
            if (route.request().method() === 'PATCH' && ++patches >= 2) return route.abort('connectionreset');
            return route.continue();
        });
        await page.setInputFiles('input[type="file"]', file);
        await Promise.all([
            page.waitForResponse((r) => r.request().method() === 'PATCH' && r.status() === 204),
            page.click('input[value="Upload"]'),
        ]);
        await page.close();
        assert.ok(!fs.existsSync(path.join(share, 'resume.bin')));

        page = await uploadPage();
        const offsets = [];
        page.on('request', (r) => {
            if (r.method() === 'PATCH') offsets.push(Number(r.headers()['upload-offset']));
        });
        await page.setInputFiles('input[type="file"]', file);
        await page.click('input[value="Upload"]');
        await page.waitForSelector('.qf-upload[data-state="done"]');
        assert.ok(arrived('resume.bin', file));
        assert.ok(offsets[0] >= 8 * MiB, `resumed at ${offsets[0]}`);
        await page.close();
    });
});
