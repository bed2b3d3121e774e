// Which platform package holds the kestal executable for this machine, and where it is.
'use strict';

const path = require('path');
const PLATFORMS = require('../platforms.json');

/// The executable's file name inside a platform package.
function executableName(platform) {
  return platform === 'win32' ? 'kestal.exe' : 'kestal';
}

/// { path } of the executable for `platform`/`arch` (Node's names, as in process.platform and
/// process.arch), or { error } saying why there is none. `resolve` finds a module file the way
/// require.resolve does from this package.
function locateExecutable(platform, arch, resolve = require.resolve) {
  const key = `${platform}/${arch}`;
  const name = PLATFORMS[key];
  if (!name) {
    const keys = Object.keys(PLATFORMS);
    return {
      error: `this platform, ${key}, has no kestal executable (there is one for ` +
        `${keys.slice(0, -1).join(', ')} and ${keys[keys.length - 1]})`,
    };
  }
  let manifest;
  try {
    manifest = resolve(`${name}/package.json`);
  } catch {
    return {
      error: `the kestal executable for ${key} is missing: ${name} is not installed — ` +
        'reinstall with `npm i -g @kestal-network/cli` without --omit=optional or --no-optional',
    };
  }
  return { path: path.join(path.dirname(manifest), 'bin', executableName(platform)) };
}

module.exports = { PLATFORMS, executableName, locateExecutable };
