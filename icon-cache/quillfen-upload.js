// Quillfen's upload page: several files at once (chosen or dropped anywhere on the page), each with a
// progress bar, its speed and a cancel button, sent through the resumable route "/.uploads" in parts
// of at most 8 MiB. A part that fails is tried again from the offset the server reports, after a
// pause that grows, for up to a minute. An upload cut short (a closed tab) goes on where it stopped
// when the same file is chosen again for the same folder. Without this script the page's form posts
// the file as it always did.
(function () {
    'use strict';

    var PART = 8 * 1024 * 1024;
    var RETRY_FOR = 60 * 1000; // how long a failing part is tried again
    var AT_ONCE = 3; // files sent at the same time
    var TUS = '1.0.0';

    var form = document.querySelector('form[enctype="multipart/form-data"]');
    if (!form || !window.XMLHttpRequest || !window.Blob || !window.TextEncoder) return;
    // The page's table holds the form's fields outside the form element itself (the parser moves a
    // form that stands between table rows), so they are found through the form's own list.
    var input = form.elements.namedItem('filename');
    var sessionField = form.elements.namedItem('CSessionID');
    var currField = document.querySelector('input[name=curr]');
    if (!input || !sessionField || !currField) return;
    var session = sessionField.value;
    var folder = currField.value;
    input.multiple = true;

    var list = document.createElement('div');
    list.id = 'qf-uploads';
    list.style.textAlign = 'left';
    list.style.maxWidth = '100%';
    var table = input.closest('table');
    (table || input).insertAdjacentElement('afterend', list);

    var queue = [];
    var running = 0;

    function withSession(address) {
        return address + (address.indexOf('?') < 0 ? '?' : '&') + 'CSessionId=' + encodeURIComponent(session);
    }

    function base64(text) {
        var bytes = new TextEncoder().encode(text);
        var binary = '';
        for (var i = 0; i < bytes.length; ++i) binary += String.fromCharCode(bytes[i]);
        return btoa(binary);
    }

    function sizeText(bytes) {
        var units = ['B', 'KB', 'MB', 'GB', 'TB'];
        var i = 0;
        while (bytes >= 1024 && i < units.length - 1) {
            bytes /= 1024;
            ++i;
        }
        return (i === 0 ? bytes : bytes.toFixed(1)) + ' ' + units[i];
    }

    function storageKey(file) {
        return 'quillfen-upload:' + JSON.stringify([folder, file.name, file.size, file.lastModified]);
    }

    function remembered(key) {
        try { return localStorage.getItem(key); } catch (e) { return null; }
    }
    function remember(key, value) {
        try {
            if (value) localStorage.setItem(key, value); else localStorage.removeItem(key);
        } catch (e) { /* private windows may have no storage: the upload only cannot resume */ }
    }

    // One request; resolves with the XMLHttpRequest once it ends (status 0: no answer).
    function request(method, address, headers, body, onProgress, holder) {
        return new Promise(function (resolve) {
            var xhr = new XMLHttpRequest();
            xhr.open(method, withSession(address));
            xhr.setRequestHeader('Tus-Resumable', TUS);
            Object.keys(headers).forEach(function (name) { xhr.setRequestHeader(name, headers[name]); });
            if (onProgress) xhr.upload.onprogress = function (e) { onProgress(e.loaded); };
            xhr.onload = function () { resolve(xhr); };
            xhr.onerror = xhr.onabort = xhr.ontimeout = function () { resolve({ status: 0, responseText: '' }); };
            if (holder) holder.xhr = xhr;
            xhr.send(body === undefined ? null : body);
        });
    }

    function sleep(ms, job) {
        return new Promise(function (resolve) {
            var timer = setTimeout(resolve, ms);
            job.wake = function () { clearTimeout(timer); resolve(); };
        });
    }

    function Row(file) {
        this.element = document.createElement('div');
        this.element.className = 'qf-upload';
        this.element.style.margin = '4px 0';
        this.name = document.createElement('div');
        this.name.textContent = file.name + ' (' + sizeText(file.size) + ')';
        this.name.style.overflowWrap = 'anywhere';
        this.bar = document.createElement('progress');
        this.bar.max = Math.max(file.size, 1);
        this.bar.value = 0;
        this.bar.style.width = '60%';
        this.bar.style.maxWidth = '400px';
        this.speed = document.createElement('span');
        this.speed.className = 'qf-speed';
        this.speed.style.margin = '0 8px';
        this.cancel = document.createElement('input');
        this.cancel.type = 'button';
        this.cancel.value = 'Cancel';
        this.cancel.className = 'btn';
        this.line = document.createElement('div');
        this.line.className = 'qf-result';
        this.element.appendChild(this.name);
        this.element.appendChild(this.bar);
        this.element.appendChild(this.speed);
        this.element.appendChild(this.cancel);
        this.element.appendChild(this.line);
        list.appendChild(this.element);
    }
    Row.prototype.finish = function (text, ok) {
        this.cancel.remove();
        this.speed.textContent = '';
        this.line.textContent = text;
        this.line.style.color = ok ? 'green' : 'red';
        this.element.setAttribute('data-state', ok ? 'done' : 'failed');
    };

    function Job(file) {
        this.file = file;
        this.row = new Row(file);
        this.key = storageKey(file);
        this.cancelled = false;
        this.holder = {};
        var job = this;
        this.row.cancel.onclick = function () {
            job.cancelled = true;
            if (job.holder.xhr) job.holder.xhr.abort();
            if (job.wake) job.wake();
        };
    }

    function reason(xhr) {
        var text = (xhr.responseText || '').trim();
        return xhr.status ? 'HTTP ' + xhr.status + (text ? ': ' + text : '') : 'no answer';
    }

    // Where the upload of this file stands: the remembered upload and its offset, or a new one.
    Job.prototype.open = async function () {
        var address = remembered(this.key);
        if (address) {
            var head = await request('HEAD', address, {}, undefined, null, this.holder);
            if (head.status === 200) {
                this.address = address;
                return Number(head.getResponseHeader('Upload-Offset'));
            }
            remember(this.key, null);
        }
        var meta = 'filename ' + base64(this.file.name) + ',curr ' + base64(folder);
        var made = await request('POST', '/.uploads', { 'Upload-Length': String(this.file.size), 'Upload-Metadata': meta },
            undefined, null, this.holder);
        if (made.status !== 201) throw new Error(reason(made));
        this.address = made.getResponseHeader('Location');
        if (this.file.size === 0) return -1; // placed at once
        remember(this.key, this.address);
        return 0;
    };

    Job.prototype.run = async function () {
        var row = this.row;
        var size = this.file.size;
        var offset = await this.open();
        if (offset < 0) return;
        var started = Date.now();
        var first = offset;
        var failingSince = 0;
        var pause = 1000;
        for (;;) {
            if (this.cancelled) throw new Error('cancelled');
            var end = Math.min(size, offset + PART);
            var at = offset;
            var answer = await request('PATCH', this.address,
                { 'Upload-Offset': String(offset), 'Content-Type': 'application/offset+octet-stream' },
                this.file.slice(offset, end), function (loaded) {
                    row.bar.value = at + loaded;
                    var seconds = (Date.now() - started) / 1000;
                    if (seconds > 0.2) row.speed.textContent = sizeText((at + loaded - first) / seconds) + '/s';
                }, this.holder);
            if (this.cancelled) throw new Error('cancelled');
            if (answer.status === 204) {
                offset = Number(answer.getResponseHeader('Upload-Offset'));
                row.bar.value = offset;
                failingSince = 0;
                pause = 1000;
                if (offset >= size) return;
                continue;
            }
            // A refusal (rights, names, disk, an upload that is gone) is final; anything else is tried again.
            if (answer.status === 403 || answer.status === 404 || answer.status === 413 || answer.status === 415 ||
                answer.status === 507 || answer.status === 412) {
                if (answer.status === 404) remember(this.key, null);
                throw new Error(reason(answer));
            }
            if (!failingSince) failingSince = Date.now();
            if (Date.now() - failingSince > RETRY_FOR) throw new Error(reason(answer));
            await sleep(pause, this);
            pause = Math.min(pause * 2, 16000);
            if (this.cancelled) throw new Error('cancelled');
            var head = await request('HEAD', this.address, {}, undefined, null, this.holder);
            if (head.status === 200) offset = Number(head.getResponseHeader('Upload-Offset'));
            else if (head.status === 404) {
                remember(this.key, null);
                throw new Error(reason(head));
            }
        }
    };

    async function start(job) {
        ++running;
        try {
            await job.run();
            remember(job.key, null);
            job.row.bar.value = job.row.bar.max;
            job.row.finish(job.file.name + ' received (' + sizeText(job.file.size) + ').', true);
        } catch (e) {
            if (job.cancelled) {
                remember(job.key, null);
                if (job.address) request('DELETE', job.address, {}, undefined, null, {});
                job.row.finish(job.file.name + ' cancelled.', false);
            } else {
                job.row.finish(job.file.name + ' failed (' + e.message + ').', false);
            }
        }
        --running;
        next();
    }

    function next() {
        while (running < AT_ONCE && queue.length) start(queue.shift());
    }

    function add(files) {
        for (var i = 0; i < files.length; ++i) queue.push(new Job(files[i]));
        next();
    }

    form.addEventListener('submit', function (e) {
        e.preventDefault();
        if (input.files && input.files.length) add(input.files);
        input.value = '';
    });

    document.addEventListener('dragover', function (e) {
        if (e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types || [], 'Files') >= 0) {
            e.preventDefault();
            e.dataTransfer.dropEffect = 'copy';
        }
    });
    document.addEventListener('drop', function (e) {
        if (!e.dataTransfer || !e.dataTransfer.files || !e.dataTransfer.files.length) return;
        e.preventDefault();
        add(e.dataTransfer.files);
    });
})();
