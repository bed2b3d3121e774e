// Runs after `npm install`: puts the platform's native executable in place of the Node
// launcher bin/kestal, so that the `kestal` npm links onto the PATH starts with no Node
// process in between. When that cannot be done the launcher stays; it runs the executable
// itself or explains what is missing, so the install never fails here.
'use strict';

const fs = require('fs');
const path = require('path');
const { locateExecutable } = require('./lib/platform.js');

function replaceLauncher(executable, launcher) {
  const temporary = `${launcher}.install`;
  fs.rmSync(temporary, { force: true });
  try {
    // A hard link costs no space; a copy where the file system refuses one.
    try {
      fs.linkSync(executable, temporary);
    } catch {
      fs.copyFileSync(executable, temporary);
    }
    fs.chmodSync(temporary, 0o755);
    fs.renameSync(temporary, launcher);
  } catch (err) {
    fs.rmSync(temporary, { force: true });
    throw err;
  }
}

function main() {
  // Windows starts npm's bin entries through Node shims: the launcher stays there.
  if (process.platform === 'win32') {
    return;
  }
  const found = locateExecutable(process.platform, process.arch);
  if (found.error || !fs.existsSync(found.path)) {
    return;
  }
  try {
    replaceLauncher(found.path, path.join(__dirname, 'bin', 'kestal'));
  } catch (err) {
    process.stderr.write(`kestal: keeping the Node launcher: ${err.message}\n`);
  }
}

main();
