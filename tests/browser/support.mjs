// What every browser test needs around the program: waiting, a free loopback port, whether a port
// answers, whether a child process has ended, and the program itself run from a temporary folder.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A free port on 127.0.0.1, taken from below the range the kernel hands out to outgoing
// connections (32768 and up), so that no client of a test running beside this one takes it before
// the program listens on it.
function tryPort(port) {
    return new Promise((resolve) => {
        const server = net.createServer();
        server.once('error', () => resolve(0));
        server.listen(port, '127.0.0.1', () => {
            const bound = server.address().port;
            server.close(() => resolve(bound));
        });
    });
}

export async function freePort() {
    for (let attempt = 0; attempt < 50; attempt++) {
        const port = await tryPort(20000 + Math.floor(Math.random() * 12000));
        if (port) return port;
    }
    return tryPort(0);
}

export function canConnect(port) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: '127.0.0.1', port });
        socket.setTimeout(1000);
        socket.once('connect', () => { socket.destroy(); resolve(true); });
        socket.once('timeout', () => { socket.destroy(); resolve(false); });
        socket.once('error', () => resolve(false));
    });
}

export function exited(child, ms) {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
    return new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), ms);
        child.once('exit', () => { clearTimeout(timer); resolve(true); });
    });
}

// A temporary folder to run the real program from: its own copy of the program in "bin" (with the
// shipped icon cache beside it unless `icons` is false), the data folder "data/Quillfen", the runtime
// folder, and the given further folders (relative to the temporary folder).
export function programFolder(program, prefix, folders = [], { icons = true } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    const bin = path.join(dir, 'bin');
    const data = path.join(dir, 'data', 'Quillfen');
    for (const folder of [bin, data, path.join(dir, 'runtime'), ...folders.map((f) => path.join(dir, f))])
        fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    fs.copyFileSync(program, path.join(bin, 'quillfen'));
    fs.chmodSync(path.join(bin, 'quillfen'), 0o700);
    const shipped = path.join(path.dirname(program), 'icon-cache');
    if (icons && fs.existsSync(shipped)) fs.cpSync(shipped, path.join(bin, 'icon-cache'), { recursive: true });
    return { dir, bin, data };
}

// The data folder's "Settings.List": the server starts at start-up on `port`, without the update
// check, with the `extra` lines ("key=value\r\n" each) after these.
export function writeSettings(data, port, extra = '') {
    fs.writeFileSync(path.join(data, 'Settings.List'),
        `[settings]\r\nstartonstartup=1\r\nport=${port}\r\ndisableupdatecheck=1\r\n${extra}`);
}

// The data folder's "accounts.list" with one account `user` (password "s3cret", its name with a
// capital as nick, any address) and the given "key=value" lines. A plain-text password in the file
// becomes a hash when the program loads it.
export function writeAccount(data, user, lines) {
    const nick = user[0].toUpperCase() + user.slice(1);
    fs.writeFileSync(path.join(data, 'accounts.list'), [
        '[users]', 'users=1', '[user0]', `user=${user}`, 'pass=s3cret', `nick=${nick}`, 'addr=0.0.0.0', ...lines, '',
    ].join('\r\n'));
}

// Starts the program of programFolder(dir) with HOME, the XDG folders and TMPDIR inside `dir` and
// returns once `port` answers; its output goes to "output.txt", which the error quotes when the
// server never comes up.
export async function startProgram(dir, port) {
    const outputFile = path.join(dir, 'output.txt');
    const output = fs.openSync(outputFile, 'w');
    const child = spawn(path.join(dir, 'bin', 'quillfen'), [], {
        env: {
            HOME: dir,
            XDG_DATA_HOME: path.join(dir, 'data'),
            XDG_CONFIG_HOME: path.join(dir, 'config'),
            XDG_RUNTIME_DIR: path.join(dir, 'runtime'),
            TMPDIR: dir,
            QUILLFEN_UPDATE_SERVER: '127.0.0.1:1', // an update check never leaves the machine
            QT_QPA_PLATFORM: 'offscreen',
            PATH: '/usr/bin:/bin',
        },
        stdio: ['ignore', output, output],
    });
    fs.closeSync(output);
    let up = false;
    for (let i = 0; i < 300 && !up; ++i) {
        up = await canConnect(port);
        if (!up) await sleep(100);
    }
    if (!up) {
        child.kill('SIGKILL');
        throw new Error('the server did not start: ' + fs.readFileSync(outputFile, 'utf8'));
    }
    return child;
}

// Ends the program as the desktop would (SIGTERM), killing it when it does not end in time.
export async function stopProgram(child) {
    child.kill('SIGTERM');
    if (!(await exited(child, 15000))) {
        child.kill('SIGKILL');
        await exited(child, 5000);
    }
}

// Headless Chromium as every page test runs it (QF_CHROMIUM names another binary).
export function launchChromium() {
    return chromium.launch({
        executablePath: process.env.QF_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox'],
    });
}

// Ends what a page test started: its browser, the program and the program's folder.
export async function endRun({ browser, child, dir }) {
    if (browser) await browser.close();
    if (child) await stopProgram(child);
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
}
