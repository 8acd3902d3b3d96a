// Runs the TypeScript compiler of tools/typecheck (installed by scripts/install-deps) over
// each project given, and fails when any of them does not type-check.
//
//   node typecheck.mjs REPO PROJECT...   (projects relative to REPO)
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const [rootArgument, ...projects] = process.argv.slice(2);
if (!rootArgument || projects.length === 0) {
    console.error('usage: node typecheck.mjs REPO PROJECT...');
    process.exit(2);
}
const root = path.resolve(rootArgument);
const compiler = path.join(root, 'tools/typecheck/node_modules/typescript/bin/tsc');
if (!fs.existsSync(compiler)) {
    console.error(`${compiler} is missing: run scripts/install-deps`);
    process.exit(1);
}
let failed = false;
for (const project of projects) {
    const run = spawnSync(
        process.execPath, [compiler, '--noEmit', '-p', path.join(root, project)],
        {stdio: 'inherit'});
    if (run.status !== 0) {
        console.error(`${project}: does not type-check`);
        failed = true;
    } else {
        console.log(`${project}: type-checks`);
    }
}
process.exit(failed ? 1 : 0);
