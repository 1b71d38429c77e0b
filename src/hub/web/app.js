// The hub's pages. Everything a page shows that the hub did not write
// itself (share names, paths, device names, principals) arrives as JSON and
// goes on the page as text nodes only; nothing is ever parsed as markup.
'use strict';

const main = document.getElementById('main');
const statusLine = document.getElementById('status');
let me = null;
let events = null;

function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'onclick') e.addEventListener('click', v);
    else e.setAttribute(k, v);
  }
  e.append(...kids.filter((k) => k !== null && k !== undefined).map((k) => (k instanceof Node ? k : String(k))));
  return e;
}

async function api(path, params, init) {
  const q = params ? '?' + new URLSearchParams(params) : '';
  const r = await fetch('/web/api/' + path + q, Object.assign({ credentials: 'same-origin' }, init || {}));
  if (r.status === 401) {
    location.reload(); // the hub's "not signed in" page
    throw new Error('not signed in');
  }
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(body.error || r.statusText);
  return body;
}

const short = (id) => (id ? id.slice(0, 12) : '—');
const when = (t) => (t ? new Date(t * 1000).toLocaleString() : '—');
function bytes(n) {
  if (n === undefined) return '—';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i ? n.toFixed(1) : n) + ' ' + units[i];
}
const table = (head, rows) => el('table', {}, el('thead', {}, el('tr', {}, ...head.map((h) => el('th', {}, h)))),
  el('tbody', {}, ...rows));
const show = (...nodes) => main.replaceChildren(...nodes);
const say = (text) => { statusLine.textContent = text; };

async function sharesPage() {
  const shares = await api('shares');
  show(el('h1', {}, 'Shares'), table(['share', 'head', 'last push', 'files', 'size'], shares.map((s) =>
    el('tr', { class: 'share' },
      el('td', {}, el('a', { href: '#/share/' + encodeURIComponent(s.name) }, s.name)),
      el('td', {}, el('code', {}, short(s.head))),
      el('td', {}, s.time ? (s.device_name || s.device) + ', ' + when(s.time) : '—'),
      el('td', { class: 'num' }, s.files === undefined ? '—' : s.files),
      el('td', { class: 'num' }, bytes(s.bytes))))));
}

async function sharePage(share) {
  const timeline = el('section', { id: 'timeline' });
  const diff = el('section', { id: 'diff' });
  const tree = el('section', { id: 'tree' });
  show(el('h1', {}, share), timeline, diff, tree);
  const snaps = await renderTimeline(share, timeline, diff, tree);
  if (snaps.length > 0) renderTree(share, snaps[0].id, '', tree);
  // The hub announces each new head; the timeline follows.
  events = new EventSource('/web/api/events?' + new URLSearchParams({ share }));
  events.onmessage = (m) => {
    let ev;
    try { ev = JSON.parse(m.data); } catch { return; }
    say('new snapshot ' + short(ev.snapshot) + ' of ' + ev.share);
    renderTimeline(share, timeline, diff, tree);
  };
}

async function renderTimeline(share, box, diffBox, treeBox) {
  const log = await api('log', { share });
  const snaps = log.snapshots;
  const rows = snaps.map((s, i) => {
    const changes = el('td', { class: 'changes' }, '…');
    return el('tr', { 'data-id': s.id },
      el('td', {}, el('input', Object.assign({ type: 'radio', name: 'from', value: s.id }, i === 1 ? { checked: '' } : {}))),
      el('td', {}, el('input', Object.assign({ type: 'radio', name: 'to', value: s.id }, i === 0 ? { checked: '' } : {}))),
      el('td', {}, el('code', {}, short(s.id))),
      el('td', {}, s.device_name || s.device),
      el('td', {}, when(s.time)),
      changes,
      el('td', {}, el('button', { class: 'files', onclick: () => renderTree(share, s.id, '', treeBox) }, 'files')));
  });
  const button = el('button', { id: 'diff-button', onclick: () => {
    const pick = (name) => (box.querySelector('input[name=' + name + ']:checked') || {}).value || '';
    renderDiff(share, pick('from'), pick('to'), diffBox);
  } }, 'diff from → to');
  box.replaceChildren(el('h2', {}, 'Snapshots (' + log.total + ')'),
    table(['from', 'to', 'snapshot', 'device', 'time', 'changes', ''], rows), button);
  // Change counts come one after another, newest first, after the page is up.
  for (let i = 0; i < snaps.length && i < 30; i++) {
    const c = await api('diff', { share, from: snaps[i].parent, to: snaps[i].id, limit: 0 });
    rows[i].querySelector('.changes').textContent = '+' + c.added + ' ~' + c.changed + ' −' + c.removed;
  }
  return snaps;
}

async function renderDiff(share, from, to, box) {
  const d = await api('diff', { share, from, to });
  box.replaceChildren(el('h2', {}, 'Diff ' + short(from) + ' → ' + short(to)),
    el('p', {}, d.added + ' added, ' + d.changed + ' changed, ' + d.removed + ' removed' +
      (d.truncated ? ' (first ' + d.entries.length + ' shown)' : '')),
    table(['', 'path', 'before', 'after'], d.entries.map((e) => el('tr', { class: 'diff-row' },
      el('td', { class: 'op-' + e.op }, e.op),
      el('td', { class: 'path' }, e.path),
      el('td', { class: 'num' }, bytes(e.old_size)),
      el('td', { class: 'num' }, bytes(e.new_size))))));
}

async function renderTree(share, snapshot, dir, box) {
  const t = await api('tree', { share, snapshot, dir });
  const crumbs = [el('a', { href: '#', onclick: (e) => { e.preventDefault(); renderTree(share, snapshot, '', box); } }, share)];
  let at = '';
  for (const part of dir ? dir.split('/') : []) {
    at = at ? at + '/' + part : part;
    const target = at;
    crumbs.push(' / ', el('a', { href: '#', onclick: (e) => { e.preventDefault(); renderTree(share, snapshot, target, box); } }, part));
  }
  const join = (name) => (dir ? dir + '/' + name : name);
  const rows = t.dirs.map((d) => el('tr', { class: 'dir' },
    el('td', {}, el('a', { href: '#', onclick: (e) => { e.preventDefault(); renderTree(share, snapshot, join(d.name), box); } }, d.name + '/')),
    el('td', { class: 'num' }, d.files + ' files'),
    el('td', { class: 'num' }, bytes(d.bytes))));
  for (const f of t.files) {
    const href = '/web/file?' + new URLSearchParams({ share, snapshot, path: join(f.name) });
    rows.push(el('tr', { class: 'file' },
      el('td', { class: 'name' }, f.name),
      el('td', { class: 'num' }, el('a', { class: 'download', href }, 'download')),
      el('td', { class: 'num' }, bytes(f.size))));
  }
  box.replaceChildren(el('h2', {}, 'Files at ', el('code', {}, short(snapshot))), el('p', {}, ...crumbs),
    table(['name', '', 'size'], rows), t.truncated ? el('p', {}, 'Only the first entries are shown.') : null);
}

async function devicesPage() {
  const devices = await api('devices');
  show(el('h1', {}, 'Devices'), table(['device', 'name', 'principal', 'enrolled', 'last seen', ''], devices.map((d) =>
    el('tr', { 'data-id': d.id },
      el('td', {}, el('code', {}, d.id)),
      el('td', {}, d.name),
      el('td', {}, d.principal),
      el('td', {}, when(d.enrolled)),
      el('td', {}, d.last_seen ? when(d.last_seen) : 'not since the hub started'),
      el('td', {}, d.can_revoke ? el('button', { class: 'revoke', onclick: () => revoke(d) }, 'revoke') : null)))));
}

async function revoke(d) {
  if (!confirm('Revoke device ' + d.name + ' (' + d.id + ') of ' + d.principal + '? It loses all access at once.')) return;
  try {
    await api('revoke', null, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': me.csrf },
      body: JSON.stringify({ device: d.id }),
    });
    say('revoked device ' + d.id);
  } catch (e) {
    say('error: ' + e.message);
  }
  devicesPage();
}

async function route() {
  if (events) { events.close(); events = null; }
  const hash = location.hash || '#/';
  try {
    if (hash.startsWith('#/share/')) await sharePage(decodeURIComponent(hash.slice(8)));
    else if (hash === '#/devices') await devicesPage();
    else await sharesPage();
  } catch (e) {
    say('error: ' + e.message);
  }
}

(async () => {
  try {
    me = await api('me');
  } catch (e) {
    return say('error: ' + e.message);
  }
  document.getElementById('who').textContent = me.principal;
  window.addEventListener('hashchange', route);
  route();
})();
