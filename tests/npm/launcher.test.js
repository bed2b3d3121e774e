// The npm package's launcher (bin/kestal), its platform lookup and its install script, run
// in a node_modules tree laid out as npm lays out a global install.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const source = path.join(__dirname, '..', '..', 'npm', 'cli');
const { PLATFORMS, locateExecutable } = require(path.join(source, 'lib', 'platform.js'));
const here = `${process.platform}-${process.arch}`;

// <root>/node_modules/@kestal-network/cli from the sources, and, unless `withPlatform` is
// false, this machine's platform package holding `executable` (a shell script).
function install(executable, { withPlatform = true } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kestal-npm-'));
  const cli = path.join(root, 'node_modules', '@kestal-network', 'cli');
  for (const file of ['bin/kestal', 'lib/platform.js', 'install.js', 'platforms.json']) {
    fs.mkdirSync(path.dirname(path.join(cli, file)), { recursive: true });
    fs.copyFileSync(path.join(source, file), path.join(cli, file));
  }
  fs.chmodSync(path.join(cli, 'bin', 'kestal'), 0o755);
  const platform = path.join(root, 'node_modules', '@kestal-network', `cli-${here}`);
  if (withPlatform) {
    fs.mkdirSync(path.join(platform, 'bin'), { recursive: true });
    fs.writeFileSync(path.join(platform, 'package.json'), '{}');
    fs.writeFileSync(path.join(platform, 'bin', 'kestal'), executable, { mode: 0o755 });
  }
  const launcher = path.join(cli, 'bin', 'kestal');
  return { root, cli, launcher, native: path.join(platform, 'bin', 'kestal') };
}

test('every platform package the CLI is built for, with the names npm knows it by', () => {
  assert.deepEqual(PLATFORMS, {
    'darwin/arm64': '@kestal-network/cli-darwin-arm64',
    'darwin/x64': '@kestal-network/cli-darwin-x64',
    'linux/arm64': '@kestal-network/cli-linux-arm64',
    'linux/x64': '@kestal-network/cli-linux-x64',
    'freebsd/arm64': '@kestal-network/cli-freebsd-arm64',
    'freebsd/x64': '@kestal-network/cli-freebsd-x64',
    'win32/x64': '@kestal-network/cli-win32-x64',
  });
});

test('locates the platform package or says which platform has none', () => {
  const modules = '/g/lib/node_modules';
  const resolve = (request) => {
    if (request === '@kestal-network/cli-linux-arm64/package.json') {
      throw new Error('Cannot find module');
    }
    return `${modules}/${request}`;
  };
  const cases = [
    ['linux', 'x64', { path: `${modules}/@kestal-network/cli-linux-x64/bin/kestal` }],
    ['win32', 'x64', { path: `${modules}/@kestal-network/cli-win32-x64/bin/kestal.exe` }],
    ['darwin', 'arm64', { path: `${modules}/@kestal-network/cli-darwin-arm64/bin/kestal` }],
  ];
  for (const [platform, arch, want] of cases) {
    assert.deepEqual(locateExecutable(platform, arch, resolve), want, `${platform}/${arch}`);
  }
  for (const [platform, arch] of [['linux', 'riscv64'], ['win32', 'arm64'], ['aix', 'ppc64']]) {
    const { error } = locateExecutable(platform, arch, resolve);
    assert.equal(error, `this platform, ${platform}/${arch}, has no kestal executable (there is ` +
      'one for darwin/arm64, darwin/x64, linux/arm64, linux/x64, freebsd/arm64, freebsd/x64 ' +
      'and win32/x64)');
  }
  const missing = locateExecutable('linux', 'arm64', resolve);
  assert.match(missing.error, new RegExp('^the kestal executable for linux/arm64 is missing: ' +
    '@kestal-network/cli-linux-arm64 is not installed'));
});

test('the launcher runs the platform executable with the arguments, streams and status', (t) => {
  const { root, launcher } =
    install('#!/bin/sh\necho "args: $*"; read line; echo "in: $line"; echo oops >&2; exit 3\n');
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const run = spawnSync(launcher, ['check', 'a b'], { input: 'hello\n', encoding: 'utf8' });
  assert.equal(run.stdout, 'args: check a b\nin: hello\n');
  assert.equal(run.stderr, 'oops\n');
  assert.equal(run.status, 3);
});

test('the launcher ends by the signal that ended the executable', (t) => {
  const { root, launcher } = install('#!/bin/sh\nkill -TERM $$\n');
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const run = spawnSync(launcher, [], { encoding: 'utf8' });
  assert.equal(run.signal, 'SIGTERM');
});

test('the launcher passes a SIGTERM sent to it on to the executable', (t) => {
  const script = ['#!/bin/sh', "trap 'echo got TERM; exit 7' TERM", 'echo ready',
    'while :; do sleep 0.05; done', ''];
  const { root, launcher } = install(script.join('\n'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const child = spawn(launcher, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  return new Promise((resolve) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out === 'ready\n') {
        child.kill('SIGTERM');
      }
    });
    child.on('exit', (code) => {
      assert.equal(out, 'ready\ngot TERM\n');
      assert.equal(code, 7);
      resolve();
    });
  });
});

test('without its platform package the launcher says what is missing', (t) => {
  const { root, launcher } = install('', { withPlatform: false });
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const run = spawnSync(launcher, ['--version'], { encoding: 'utf8' });
  assert.equal(run.status, 1);
  assert.equal(run.stdout, '');
  const key = `${process.platform}/${process.arch}`;
  assert.match(run.stderr,
    new RegExp(`^kestal: the kestal executable for ${key} is missing: .*\n$`));
});

test('the install script puts the native executable in place of the launcher', (t) => {
  const executable = '#!/bin/sh\necho native\n';
  const { root, cli, launcher, native } = install(executable);
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const run = spawnSync(process.execPath, ['install.js'], { cwd: cli, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, '');
  assert.equal(fs.readFileSync(launcher, 'utf8'), executable);
  assert.equal(fs.statSync(launcher).mode & 0o777, 0o755);
  assert.equal(fs.statSync(launcher).ino, fs.statSync(native).ino, 'a hard link, not a copy');
  assert.deepEqual(fs.readdirSync(path.join(cli, 'bin')), ['kestal']);
  assert.equal(spawnSync(launcher, [], { encoding: 'utf8' }).stdout, 'native\n');
});

test('without its platform package the install script keeps the launcher and succeeds', (t) => {
  const { root, cli, launcher } = install('', { withPlatform: false });
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const before = fs.readFileSync(launcher, 'utf8');
  const run = spawnSync(process.execPath, ['install.js'], { cwd: cli, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(fs.readFileSync(launcher, 'utf8'), before);
  assert.deepEqual(fs.readdirSync(path.join(cli, 'bin')), ['kestal']);
});
