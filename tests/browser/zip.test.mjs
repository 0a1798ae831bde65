// A folder as one ZIP download in a real browser: Chromium (playwright-core) opens a listing of the
// real program on 127.0.0.1, clicks "Download ZIP" and receives the archive as a file named after the
// folder, which Info-ZIP's unzip then tests and lists.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
    endRun, freePort, launchChromium, programFolder, startProgram, writeAccount, writeSettings,
} from './support.mjs';

const Program = process.env.QF_PROGRAM;

describe('downloading a folder as ZIP', { skip: !Program && 'QF_PROGRAM is not set', timeout: 120000 }, () => {
    let dir;
    let child;
    let browser;
    let base;

    before(async () => {
        let data;
        ({ dir, data } = programFolder(Program, 'quillfen-zip-', ['share/Fotos 2024/Sommer', 'share/Fotos 2024/leer'],
            { icons: false }));
        const share = path.join(dir, 'share');
        fs.writeFileSync(path.join(share, 'Fotos 2024', 'Grüße.txt'), 'Hallo\n');
        fs.writeFileSync(path.join(share, 'Fotos 2024', 'Sommer', 'strand.bin'), Buffer.alloc(100000, 7));

        const port = await freePort();
        base = `http://127.0.0.1:${port}`;
        writeSettings(data, port);
        writeAccount(data, 'vera', [
            `virt=files=${share}/;`, 'uploadspeed=0', 'downloadspeed=0',
        ]);

        child = await startProgram(dir, port);
        browser = await launchChromium();
    });

    after(async () => {
        await endRun({ browser, child, dir });
    });

    it('clicks "Download ZIP" and receives the folder as one archive', async () => {
        const context = await browser.newContext({ acceptsDownloads: true });
        const page = await context.newPage();
        page.setDefaultTimeout(30000);
        await page.goto(base + '/');
        await page.fill('input[name="username"]', 'vera');
        await page.fill('input[name="password"]', 's3cret');
        await Promise.all([page.waitForNavigation(), page.press('input[name="password"]', 'Enter')]);
        await Promise.all([page.waitForNavigation(), page.click('a:has-text("files")')]);
        await Promise.all([page.waitForNavigation(), page.click('a:has-text("Fotos 2024")')]);
        assert.equal(await page.locator('input[value="Download ZIP"]').count(), 1);

        const [download] = await Promise.all([page.waitForEvent('download'), page.click('input[value="Download ZIP"]')]);
        assert.equal(download.suggestedFilename(), 'Fotos 2024.zip');
        const saved = path.join(dir, 'received.zip');
        await download.saveAs(saved);
        assert.equal(await download.failure(), null);

        execFileSync('unzip', ['-tqq', saved]);
        const names = execFileSync('unzip', ['-Z1', saved], { encoding: 'utf8' }).trim().split('\n');
        assert.deepEqual(names, ['Grüße.txt', 'Sommer/', 'Sommer/strand.bin', 'leer/']);
        // The listing stays where it was.
        assert.match(await page.content(), /Directory Listing of \/files\/Fotos 2024/);
        await context.close();
    });
});
