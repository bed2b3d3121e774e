#!/usr/bin/env node
// Packs the npm packages of one release with `npm pack`: the main package
// @kestal-network/cli (from npm/cli) and one platform package per executable given, then
// writes integrity.txt beside the archives: "<name>@<version> <archive> <integrity>" per line,
// the integrity being the SHA-512 Subresource Integrity string the registry will give.
//
// Usage: pack-npm.js OUT_DIR VERSION [OS-CPU=EXECUTABLE ...] [--from DIR]
//   OS-CPU as in the platform package names (linux-x64); --from DIR takes every
//   DIR/<os>-<cpu>/kestal that exists. At least one platform package must be packed.
'use strict';

const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const source = path.join(__dirname, '..', 'npm', 'cli');
const { PLATFORMS, executableName } = require(path.join(source, 'lib', 'platform.js'));
const MAIN = '@kestal-network/cli';
// What the main package ships: the launcher, its platform lookup and the install script.
const MAIN_FILES = ['bin/kestal', 'lib/platform.js', 'install.js', 'platforms.json'];

function fail(message) {
  process.stderr.write(`pack-npm: ${message}\n`);
  process.exit(1);
}

function mainManifest(version) {
  const optional = {};
  for (const name of Object.values(PLATFORMS)) {
    optional[name] = version;
  }
  return {
    name: MAIN,
    version,
    description: 'kestal: build, check, publish and deploy agents for the Kestal Network',
    bin: { kestal: 'bin/kestal' },
    scripts: { postinstall: 'node install.js' },
    optionalDependencies: optional,
    files: MAIN_FILES,
  };
}

function platformManifest(key, version) {
  const [os, cpu] = key.split('/');
  return {
    name: PLATFORMS[key],
    version,
    description: `The kestal executable for ${os} ${cpu}`,
    os: [os],
    cpu: [cpu],
    files: [`bin/${executableName(os)}`],
    preferUnplugged: true,
  };
}

// "linux-x64" -> "linux/x64", when it names a platform package.
function platformKey(dashed) {
  const key = dashed.replace('-', '/');
  if (!PLATFORMS[key]) {
    fail(`no platform package for ${dashed} (there are ${Object.keys(PLATFORMS).join(', ')})`);
  }
  return key;
}

function parseArgs(argv) {
  if (argv.length < 2) {
    fail('usage: pack-npm.js OUT_DIR VERSION [OS-CPU=EXECUTABLE ...] [--from DIR]');
  }
  const [out, version, ...rest] = argv;
  const executables = new Map();
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === '--from') {
      const dir = rest[++i];
      for (const key of Object.keys(PLATFORMS)) {
        const file = path.join(dir, key.replace('/', '-'), executableName(key.split('/')[0]));
        if (fs.existsSync(file)) {
          executables.set(key, file);
        }
      }
    } else {
      const eq = rest[i].indexOf('=');
      if (eq < 0) {
        fail(`expected OS-CPU=EXECUTABLE, got ${rest[i]}`);
      }
      executables.set(platformKey(rest[i].slice(0, eq)), rest[i].slice(eq + 1));
    }
  }
  for (const file of executables.values()) {
    if (!fs.existsSync(file)) {
      fail(`no executable at ${file}`);
    }
  }
  if (executables.size === 0) {
    fail('no executable to pack (scripts/release-binaries.sh writes them under <build>/release)');
  }
  return { out: path.resolve(out), version, executables };
}

function stage(dir, manifest, files) {
  fs.rmSync(dir, { recursive: true, force: true });
  for (const [rel, from] of files) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.copyFileSync(from, path.join(dir, rel));
  }
  fs.writeFileSync(path.join(dir, 'package.json'), `${JSON.stringify(manifest, null, 2)}\n`);
}

// `npm pack` of a staged directory; returns the archive's file name. A private cache keeps
// the user's ~/.npm out of it; npm checks nothing online to pack.
function npmPack(dir, out, cache) {
  const env = {
    ...process.env,
    npm_config_cache: cache,
    npm_config_update_notifier: 'false',
    npm_config_fund: 'false',
    npm_config_audit: 'false',
  };
  const result = execFileSync('npm', ['pack', '--json', '--pack-destination', out], {
    cwd: dir,
    env,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return JSON.parse(result)[0].filename;
}

function integrityOf(file) {
  return `sha512-${crypto.createHash('sha512').update(fs.readFileSync(file)).digest('base64')}`;
}

function main() {
  const { out, version, executables } = parseArgs(process.argv.slice(2));
  fs.mkdirSync(out, { recursive: true });
  const work = fs.mkdtempSync(path.join(out, '.stage-'));
  const cache = path.join(work, 'npm-cache');
  const packages = [];
  try {
    const main = path.join(work, 'cli');
    stage(main, mainManifest(version), MAIN_FILES.map((f) => [f, path.join(source, f)]));
    fs.chmodSync(path.join(main, 'bin', 'kestal'), 0o755);
    packages.push([MAIN, npmPack(main, out, cache)]);
    for (const [key, executable] of executables) {
      const manifest = platformManifest(key, version);
      const dir = path.join(work, key.replace('/', '-'));
      stage(dir, manifest, [[manifest.files[0], executable]]);
      fs.chmodSync(path.join(dir, manifest.files[0]), 0o755);
      packages.push([manifest.name, npmPack(dir, out, cache)]);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  const listing = packages.map(
    ([name, file]) => `${name}@${version} ${file} ${integrityOf(path.join(out, file))}\n`);
  fs.writeFileSync(path.join(out, 'integrity.txt'), listing.join(''));
  process.stdout.write(listing.join(''));
}

main();
