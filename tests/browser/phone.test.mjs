// The pages on a phone and a tablet: Chromium at 390 x 844 and 768 x 1024 against the real program on
// 127.0.0.1. No page scrolls sideways (a 1,000-file listing included), and every link and button is
// at least 24 x 24 CSS pixels.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
    endRun, freePort, launchChromium, programFolder, startProgram, writeAccount, writeSettings,
} from './support.mjs';

const Program = process.env.QF_PROGRAM;
const Screens = [{ width: 390, height: 844 }, { width: 768, height: 1024 }];

describe('the pages on narrow screens', { skip: !Program && 'QF_PROGRAM is not set', timeout: 240000 }, () => {
    let dir;
    let child;
    let browser;
    let base;

    before(async () => {
        let data;
        ({ dir, data } = programFolder(Program, 'quillfen-phone-', ['share/Many']));
        const share = path.join(dir, 'share');
        for (let i = 0; i < 1000; ++i)
            fs.writeFileSync(path.join(share, 'Many', `holiday picture number ${i} with a rather long name.jpg`), 'x');
        fs.writeFileSync(path.join(share, 'a-name-without-any-blank-that-goes-on-and-on-and-on-and-on-and-on.txt'), 'x');
        const port = await freePort();
        base = `http://127.0.0.1:${port}`;
        writeSettings(data, port);
        writeAccount(data, 'anna', [
            `virt=files=${share}/;`, 'allowupload=1', 'allowmakedir=1', 'allowdel=1', 'allowremdir=1',
            'uploadspeed=0', 'downloadspeed=0',
        ]);
        child = await startProgram(dir, port);
        browser = await launchChromium();
    });

    after(async () => {
        await endRun({ browser, child, dir });
    });

    // What is wrong with the page shown: sideways scrolling, and links or buttons under 24 x 24.
    async function problems(page, name) {
        return page.evaluate((name) => {
            const found = [];
            const root = document.documentElement;
            if (root.scrollWidth > window.innerWidth) found.push(`${name}: ${root.scrollWidth} px wide`);
            const targets = document.querySelectorAll('a[href], button, input:not([type=hidden]), select');
            for (const element of targets) {
                const box = element.getBoundingClientRect();
                if (box.width === 0 && box.height === 0) continue; // not shown
                if (box.width < 24 || box.height < 24)
                    found.push(`${name}: ${element.outerHTML.slice(0, 80)} is ${box.width} x ${box.height}`);
            }
            return found.slice(0, 5);
        }, name);
    }

    for (const screen of Screens) {
        it(`fits ${screen.width} x ${screen.height}`, async () => {
            const context = await browser.newContext({ viewport: screen, isMobile: true, hasTouch: true });
            const page = await context.newPage();
            page.setDefaultTimeout(30000);
            const found = [];
            await page.goto(base + '/');
            found.push(...await problems(page, 'login'));
            await page.fill('input[name="username"]', 'anna');
            await page.fill('input[name="password"]', 's3cret');
            await Promise.all([page.waitForLoadState('load'), page.click('input[value="LOGIN"]')]);
            const id = await page.locator('input[name="CSessionId"]').first().getAttribute('value');
            await page.goto(`${base}/files?CSessionId=${id}`);
            found.push(...await problems(page, 'folder'));
            await page.goto(`${base}/files/Many?CSessionId=${id}`);
            assert.ok(await page.locator('a.normal').count() >= 1000);
            found.push(...await problems(page, '1,000-file listing'));
            await Promise.all([page.waitForNavigation(), page.click('input[value="Upload"]')]);
            found.push(...await problems(page, 'upload'));
            await page.goto(`${base}/files/Many?CSessionId=${id}`);
            await Promise.all([page.waitForNavigation(), page.click('input[value="Make Dir"]')]);
            assert.equal(await page.title(), 'Make Directory');
            found.push(...await problems(page, 'make directory'));
            await page.goto(`${base}/files/nosuch.txt?CSessionId=${id}`);
            assert.equal(await page.title(), 'Error');
            found.push(...await problems(page, 'error'));
            assert.deepEqual(found, []);
            await context.close();
        });
    }
});
