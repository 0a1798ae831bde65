// Seeking in a video in a real browser: Chromium (playwright-core) plays an MP4 file from the real
// program on 127.0.0.1 and seeks in it; the browser fetches the parts it needs with Range requests
// and the program answers them with 206. The clip's index ("moov") lies at its end, and the test
// puts 8 MiB of padding (a "free" box) before it, while the account is limited to 20,000 bytes per
// second: the browser cannot wait for its first response to reach the index and asks for it with a
// range of its own.
// The clip (tests/data/browser/clip.mp4, 10 s of VP9 at 160x120) was made with
//   ffmpeg -f lavfi -i testsrc=size=160x120:rate=10:duration=10 -c:v libvpx-vp9 -b:v 80k -g 10 \
//          -pix_fmt yuv420p -an clip.mp4

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
    endRun, freePort, launchChromium, programFolder, startProgram, writeAccount, writeSettings,
} from './support.mjs';

const Program = process.env.QF_PROGRAM;
const Clip = new URL('../data/browser/clip.mp4', import.meta.url).pathname;
const Limit = 20000; // bytes per second
const Padding = 8 * 1024 * 1024;

// The clip with a "free" box of `Padding` bytes put before its top-level "moov" box. The boxes
// before it keep their places, so the sample offsets in the index stay right.
function padded(clip) {
    let at = 0;
    while (at + 8 <= clip.length && clip.toString('latin1', at + 4, at + 8) !== 'moov') {
        const size = clip.readUInt32BE(at);
        assert.ok(size >= 8, 'unexpected box layout in the clip');
        at += size;
    }
    assert.ok(at + 8 <= clip.length, 'the clip has no moov box');
    const free = Buffer.alloc(Padding);
    free.writeUInt32BE(Padding, 0);
    free.write('free', 4, 'latin1');
    return Buffer.concat([clip.subarray(0, at), free, clip.subarray(at)]);
}

// Waits for the program's exit, at most `ms` milliseconds; true when it ended.
describe('seeking in a video', { skip: !Program && 'QF_PROGRAM is not set', timeout: 120000 }, () => {
    let dir;
    let child;
    let browser;
    let base;

    before(async () => {
        let data;
        ({ dir, data } = programFolder(Program, 'quillfen-range-', ['share'], { icons: false }));
        const share = path.join(dir, 'share');
        fs.writeFileSync(path.join(share, 'clip.mp4'), padded(fs.readFileSync(Clip)));

        const port = await freePort();
        base = `http://127.0.0.1:${port}`;
        writeSettings(data, port);
        // A plain-text password in the file becomes a hash when the program loads it.
        writeAccount(data, 'vera', [
            `virt=films=${share}/;`, 'uploadspeed=0', `downloadspeed=${Limit}`,
        ]);

        child = await startProgram(dir, port);
        browser = await launchChromium();
    });

    after(async () => {
        await endRun({ browser, child, dir });
    });

    it('plays an MP4 file and seeks in it through 206 answers', async () => {
        const login = await fetch(base + '/', {
            method: 'POST',
            headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
            body: 'username=vera&password=s3cret',
        });
        const id = (await login.text()).match(/CSessionId=([0-9]+)/)?.[1];
        assert.ok(id, 'the login gave no session');
        const address = `${base}/films/clip.mp4?CSessionId=${id}`;
        const size = fs.statSync(Clip).size + Padding;

        const page = await browser.newPage();
        page.setDefaultTimeout(30000);
        const answers = [];
        page.on('response', async (response) => {
            if (!response.url().startsWith(address)) return;
            const sent = await response.request().allHeaders();
            answers.push({
                status: response.status(),
                range: sent.range ?? '',
                type: response.headers()['content-type'] ?? '',
                contentRange: response.headers()['content-range'] ?? '',
            });
        });
        // A page that plays the file, as a page embedding a shared video would. (Opened on its own,
        // the file is a sandboxed document: served files may never script the server's origin.)
        await page.goto(base + '/icon-cache/FolderExt.bmp');
        await page.setContent(`<video src="${address}" preload="metadata"></video>`);
        const video = page.locator('video');
        await video.waitFor();
        const duration = await video.evaluate((v) => new Promise((resolve, reject) => {
            v.muted = true;
            if (v.readyState >= 1) return resolve(v.duration);
            v.addEventListener('loadedmetadata', () => resolve(v.duration), { once: true });
            v.addEventListener('error', () => reject(new Error('video error ' + v.error?.code)), { once: true });
        }));
        assert.ok(Math.abs(duration - 10) < 0.5, `duration ${duration}`);
        const seeked = await video.evaluate((v) => new Promise((resolve, reject) => {
            v.pause();
            v.addEventListener('seeked', () => {
                const ready = () => resolve({ time: v.currentTime, state: v.readyState });
                if (v.readyState >= 2) ready();
                else v.addEventListener('loadeddata', ready, { once: true });
            }, { once: true });
            v.addEventListener('error', () => reject(new Error('video error ' + v.error?.code)), { once: true });
            v.currentTime = 8;
        }));
        assert.ok(Math.abs(seeked.time - 8) < 0.2, `position ${seeked.time}`);
        assert.ok(seeked.state >= 2, `ready state ${seeked.state}`);

        const parts = answers.filter((a) => a.status === 206);
        assert.ok(parts.length > 0, 'no 206 answer: ' + JSON.stringify(answers));
        for (const part of parts) {
            assert.equal(part.type, 'video/mp4');
            const [, first, last, whole] = part.contentRange.match(/^bytes (\d+)-(\d+)\/(\d+)$/) ?? [];
            assert.equal(Number(whole), size, JSON.stringify(part));
            assert.ok(Number(first) <= Number(last) && Number(last) < size, JSON.stringify(part));
            assert.match(part.range, new RegExp(`^bytes=${first}-`), JSON.stringify(part));
        }
        assert.ok(parts.some((p) => Number(p.contentRange.match(/^bytes (\d+)/)[1]) > 0),
            'no range past the start was asked for: ' + JSON.stringify(answers));
        await page.close();
    });
});
