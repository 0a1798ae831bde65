// File-type icons and previews in a real browser: a listing fetches one icon per type, a second
// folder of the same types fetches none, and a listing shown again makes no preview afresh.
// Chromium (playwright-core) against the real program on 127.0.0.1, from a copy in a temporary folder.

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
const Data = new URL('../data/browser/', import.meta.url).pathname;
// Ten names per type; "" is a name without an extension.
const Types = ['.txt', '.PDF', '.mp3', '.png', '.tar.gz', '', '.\u00c4rger'];
const TypeAddresses = ['type.txt', 'type.pdf', 'type.mp3', 'type.png', 'type.gz', 'type', 'type.%C3%84rger'];

describe('icons and previews in a browser', { skip: !Program && 'QF_PROGRAM is not set', timeout: 180000 }, () => {
    let dir;
    let data;
    let child;
    let browser;
    let page;
    let base;
    let id;

    // The program's debug lines so far.
    const debugText = () => {
        const file = path.join(data, 'debug.log');
        return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    };
    const count = (text, part) => text.split(part).length - 1;
    // The browser's requests while `action` runs.
    async function requestsDuring(action) {
        const urls = [];
        const listener = (request) => urls.push(decodeURI(new URL(request.url()).pathname));
        page.on('request', listener);
        await action();
        page.off('request', listener);
        return urls;
    }

    before(async () => {
        ({ dir, data } = programFolder(Program, 'quillfen-icons-', ['share/one', 'share/two', 'share/pics']));
        const share = path.join(dir, 'share');
        for (const type of Types) {
            for (let i = 0; i < 10; ++i) {
                fs.writeFileSync(path.join(share, 'one', `first ${i}${type}`), 'x');
                fs.writeFileSync(path.join(share, 'two', `second-${i}${type}`), 'y');
            }
        }
        for (let i = 0; i < 3; ++i) fs.copyFileSync(path.join(Data, 'sky.jpg'), path.join(share, 'pics', `sky${i}.jpg`));

        const port = await freePort();
        base = `http://127.0.0.1:${port}`;
        writeSettings(data, port, 'previewpictures=1\r\n');
        writeAccount(data, 'anna', [
            `virt=files=${share}/;`, 'downloadspeed=0',
        ]);

        child = await startProgram(dir, port);

        browser = await chromium.launch({ executablePath: Chromium, headless: true, args: ['--no-sandbox'] });
        page = await browser.newPage();
        page.setDefaultTimeout(20000);
        await page.goto(base + '/');
        await page.fill('input[name="username"]', 'anna');
        await page.fill('input[name="password"]', 's3cret');
        await Promise.all([page.waitForLoadState('load'), page.click('input[value="LOGIN"]')]);
        id = await page.locator('input[name="CSessionId"]').first().getAttribute('value');
        assert.match(id, /^[0-9]+$/);
    });

    after(async () => {
        if (browser) await browser.close();
        if (child) await stopProgram(child);
        if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    it('fetches one icon per type, kept a week, and none for a second folder of the same types', async () => {
        const icons = [];
        const listener = async (response) => {
            if (response.url().includes('/icon-cache/type'))
                icons.push({ url: response.url(), status: response.status(), caching: await response.headerValue('cache-control') });
        };
        page.on('response', listener);
        const firstLoad = await requestsDuring(() => page.goto(`${base}/files/one/?CSessionId=${id}`, { waitUntil: 'load' }));
        page.off('response', listener);
        assert.equal(await page.locator('a.normal').filter({ hasText: /^first / }).count(), 10 * Types.length);

        const fetched = firstLoad.filter((url) => url.startsWith('/icon-cache/type'));
        assert.deepEqual([...fetched].sort(), TypeAddresses.map((a) => decodeURI('/icon-cache/' + a)).sort());
        assert.equal(icons.length, Types.length);
        for (const icon of icons) {
            assert.equal(icon.status, 200, icon.url);
            assert.equal(icon.caching, 'public, max-age=604800', icon.url);
        }
        // Every file icon has loaded as a picture.
        const broken = await page.evaluate(() => [...document.querySelectorAll('img[src*="/icon-cache/type"]')]
            .filter((img) => !(img.complete && img.naturalWidth === 16)).length);
        assert.equal(broken, 0);
        const served = count(debugText(), ', Icon-cache: type');
        assert.equal(served, Types.length, 'the server made one answer per type');

        await page.goto(`${base}/files/two/?CSessionId=${id}`, { waitUntil: 'load' });
        assert.equal(await page.locator('a.normal').filter({ hasText: /^second-/ }).count(), 10 * Types.length);
        assert.equal(count(debugText(), ', Icon-cache: type'), served, 'no icon request for the second folder');
    });

    it('makes each preview once when a listing is shown again', async () => {
        const listing = `${base}/files/pics/?CSessionId=${id}`;
        const loaded = () => page.evaluate(() => [...document.querySelectorAll('img[src*="/QUILLFENPREVIEW/"]')]
            .filter((img) => img.complete && img.naturalWidth > 0).length);
        await page.goto(listing, { waitUntil: 'load' });
        assert.equal(await loaded(), 3);
        assert.equal(count(debugText(), '> Made preview '), 3);
        await page.goto(`${base}/files/?CSessionId=${id}`, { waitUntil: 'load' });
        await page.goto(listing, { waitUntil: 'load' });
        assert.equal(await loaded(), 3);
        await page.reload({ waitUntil: 'load' }); // revalidates: 304 or the kept copy
        assert.equal(await loaded(), 3);
        assert.equal(count(debugText(), '> Made preview '), 3, 'nothing is decoded again');
    });
});
