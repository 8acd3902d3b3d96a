// Keeps the page API's three descriptions in step: the command table the shell is built
// from (config/commands.json), the TypeScript declaration pages compile against
// (docs/qx.d.ts) and the prose pages are written from (docs/bridge.md).
//
//   node page_api_drift.mjs REPO declaration   commands.json against docs/qx.d.ts
//   node page_api_drift.mjs REPO docs          docs/bridge.md against both
//
// The declaration is read with the TypeScript compiler of tools/typecheck, so what is
// compared is what a page's compiler sees, not a pattern over the file's text.
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';

const [rootArgument, mode] = process.argv.slice(2);
const root = rootArgument && path.resolve(rootArgument);
if (!root || (mode !== 'declaration' && mode !== 'docs')) {
    console.error('usage: node page_api_drift.mjs REPO declaration|docs');
    process.exit(2);
}

const problems = [];
function problem(text) { problems.push(text); }

function loadTypeScript() {
    const require = createRequire(path.join(root, 'tools/typecheck/package.json'));
    try {
        return require('typescript');
    } catch {
        console.error('typescript is not installed in tools/typecheck: run scripts/install-deps');
        process.exit(1);
    }
}

// ---- the command table ----

function readCommandTable() {
    const table = JSON.parse(fs.readFileSync(path.join(root, 'config/commands.json'), 'utf8'));
    const commands = new Map();
    for (const command of table.commands) {
        commands.set(command.name, {
            windows: [...command.windows].sort(),
            args: new Map(command.args.map(
                (arg) => [arg.key, {type: arg.type, optional: arg.optional === true}])),
        });
    }
    return commands;
}

// ---- the declaration ----

function readDeclaration(ts) {
    const file = path.join(root, 'docs/qx.d.ts');
    const program = ts.createProgram([file], {
        noEmit: true,
        strict: true,
        types: [],
        lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'],
    });
    const diagnostics = ts.getPreEmitDiagnostics(program);
    if (diagnostics.length) {
        const host = {
            getCanonicalFileName: (name) => name,
            getCurrentDirectory: () => root,
            getNewLine: () => '\n',
        };
        console.error(ts.formatDiagnostics(diagnostics, host));
        console.error('docs/qx.d.ts does not compile');
        process.exit(1);
    }
    const checker = program.getTypeChecker();
    const source = program.getSourceFile(file);
    const declared = (name) => source.statements.find(
        (statement) => ts.isInterfaceDeclaration(statement) && statement.name.text === name);

    const memberName = (member) =>
        (member.name && (ts.isIdentifier(member.name) || ts.isStringLiteral(member.name)) ?
             member.name.text :
             undefined);
    const literals = (type) => {
        const parts = type.isUnion() ? type.types : [type];
        return parts.every((part) => part.isStringLiteral()) ?
            parts.map((part) => part.value).sort() :
            null;
    };

    const commands = new Map();
    const commandsInterface = declared('QxCommands');
    if (!commandsInterface) problem('docs/qx.d.ts: no interface QxCommands');
    for (const member of commandsInterface ? commandsInterface.members : []) {
        const name = memberName(member);
        const entry = checker.getTypeAtLocation(member);
        const property = (key) => {
            const symbol = entry.getProperty(key);
            return symbol ? checker.getTypeOfSymbolAtLocation(symbol, member) : undefined;
        };
        const argsType = property('args');
        const windowsType = property('windows');
        if (!argsType || !property('result') || !windowsType) {
            problem(`docs/qx.d.ts: ${name} needs args, result and windows`);
            continue;
        }
        const args = new Map();
        for (const symbol of argsType.getProperties()) {
            args.set(symbol.name, {
                optional: (symbol.flags & ts.SymbolFlags.Optional) !== 0,
                type: checker.getTypeOfSymbolAtLocation(symbol, member),
            });
        }
        commands.set(name, {args, windows: literals(windowsType)});
    }

    const events = new Map();
    const eventMap = declared('WindowEventMap');
    if (!eventMap) problem('docs/qx.d.ts: no WindowEventMap for the events');
    for (const member of eventMap ? eventMap.members : []) {
        const name = memberName(member);
        const detailSymbol = checker.getTypeAtLocation(member).getProperty('detail');
        const detail = detailSymbol && checker.getTypeOfSymbolAtLocation(detailSymbol, member);
        const keys = detail ? detail.getProperties() : [];
        if (keys.length !== 1) {
            problem(`docs/qx.d.ts: the detail of ${name} must have exactly one key`);
            continue;
        }
        const valueType = checker.getTypeOfSymbolAtLocation(keys[0], member);
        events.set(name, {key: keys[0].name, values: literals(valueType)});
    }
    return {checker, commands, events};
}

// How each JSON type of the command table may be declared.
function typeRules(ts, checker) {
    const parts = (type) => (type.isUnion() ? type.types : [type]);
    const without = (type, flags) => parts(type).filter((part) => (part.flags & flags) === 0);
    const every = (list, test) => list.length > 0 && list.every(test);
    const isString = (part) => (part.flags & ts.TypeFlags.StringLike) !== 0;
    const isNumber = (part) => (part.flags & ts.TypeFlags.NumberLike) !== 0;
    const isBoolean = (part) => (part.flags & ts.TypeFlags.BooleanLike) !== 0;
    const isArray = (part) => checker.isArrayType(part) || checker.isTupleType(part);
    const isRecord = (part) => (part.flags & ts.TypeFlags.Object) !== 0 && !isArray(part) &&
        part.getCallSignatures().length === 0;
    const elements = (part) => checker.getTypeArguments(part);
    const rules = {
        boolean: (list) => every(list, isBoolean),
        string: (list) => every(list, isString),
        u32: (list) => every(list, isNumber),
        u64: (list) => every(list, isNumber),
        array: (list) => every(list, isArray),
        arrayOfStrings: (list) => every(
            list,
            (part) => checker.isArrayType(part) && every(elements(part).flatMap(parts), isString)),
        object: (list) => every(list, isRecord),
        objectOrArray: (list) => every(list, (part) => isRecord(part) || isArray(part)) &&
            list.some(isRecord) && list.some(isArray),
    };
    return {
        // The declared type with null and undefined taken out, checked against the JSON type.
        matches(jsonType, type) {
            const rule = rules[jsonType];
            return rule !== undefined &&
                rule(without(type, ts.TypeFlags.Null | ts.TypeFlags.Undefined));
        },
        acceptsNull: (type) => parts(type).some((part) => (part.flags & ts.TypeFlags.Null) !== 0),
        text: (type) => checker.typeToString(type),
    };
}

function compareSets(what, left, leftName, right, rightName) {
    for (const item of left)
        if (!right.has(item)) problem(`${what} ${item}: in ${leftName}, not in ${rightName}`);
    for (const item of right)
        if (!left.has(item)) problem(`${what} ${item}: in ${rightName}, not in ${leftName}`);
}

function checkDeclaration(ts) {
    const table = readCommandTable();
    const {checker, commands} = readDeclaration(ts);
    const rules = typeRules(ts, checker);
    compareSets(
        'command', new Set(table.keys()), 'config/commands.json', new Set(commands.keys()),
        'docs/qx.d.ts');
    for (const [name, spec] of table) {
        const declared = commands.get(name);
        if (!declared) continue;
        if (JSON.stringify(declared.windows) !== JSON.stringify(spec.windows)) {
            problem(`${name}: windows ${JSON.stringify(declared.windows)} declared, ${
                JSON.stringify(spec.windows)} in the table`);
        }
        compareSets(
            `${name} argument`, new Set(spec.args.keys()), 'config/commands.json',
            new Set(declared.args.keys()), 'docs/qx.d.ts');
        for (const [key, arg] of spec.args) {
            const found = declared.args.get(key);
            if (!found) continue;
            if (!rules.matches(arg.type, found.type)) {
                problem(`${name}.${key}: declared ${rules.text(found.type)}, the table says ${
                    arg.type}`);
            }
            // Optional means "missing or null", both in the table and for the page.
            const declaredOptional = found.optional && rules.acceptsNull(found.type);
            if (arg.optional !== declaredOptional ||
                (!arg.optional && rules.acceptsNull(found.type))) {
                problem(
                    `${name}.${key}: ${
                        arg.optional ? 'optional (missing or null)' : 'required'} in the table, ` +
                    `declared ${found.optional ? 'optional' : 'required'} as ${
                        rules.text(found.type)}`);
            }
        }
    }
}

// ---- the prose ----

// The rows of the first table after a heading: each row's cells, without the outer bars.
function tableAfter(text, heading) {
    const lines = text.split('\n');
    let at = lines.findIndex((line) => line.trim() === heading);
    if (at < 0) {
        problem(`docs/bridge.md: no heading "${heading}"`);
        return [];
    }
    while (at < lines.length && !lines[at].startsWith('|')) at += 1;
    const rows = [];
    for (; at < lines.length && lines[at].startsWith('|'); at += 1) {
        const cells = lines[at].slice(1, -1).split(/(?<!\\)\|/).map((cell) => cell.trim());
        if (cells.every((cell) => /^:?-+:?$/.test(cell))) continue;
        rows.push(cells);
    }
    return rows.slice(1);  // the header row
}

const ticked = (cell) => [...cell.matchAll(/`([^`]+)`/g)].map((match) => match[1]);

// An argument cell such as "`shapes`: array of shapes; `frame`: frame, optional": the keys
// are the ticked words outside parentheses (those inside give values, "(`alpha`, ...)"),
// and a key is optional when its part of the cell says so.
function argumentsOf(cell) {
    const outside = cell.replace(/\([^)]*\)/g, '');
    const found = [...outside.matchAll(/`([^`]+)`/g)];
    return new Map(found.map((match, index) => {
        const end = index + 1 < found.length ? found[index + 1].index : outside.length;
        return [match[1], {optional: /\boptional\b/.test(outside.slice(match.index, end))}];
    }));
}

function checkDocs(ts) {
    const text = fs.readFileSync(path.join(root, 'docs/bridge.md'), 'utf8');
    const table = readCommandTable();
    const {events} = readDeclaration(ts);

    const documented = new Map();
    for (const [command, args, windows] of tableAfter(text, '## The commands')) {
        const [name] = ticked(command);
        if (!name) continue;
        if (documented.has(name)) problem(`docs/bridge.md: ${name} is documented twice`);
        documented.set(
            name,
            {args: argumentsOf(args), windows: windows.split(',').map((w) => w.trim()).sort()});
    }
    compareSets(
        'command', new Set(table.keys()), 'config/commands.json', new Set(documented.keys()),
        'docs/bridge.md');
    for (const [name, spec] of table) {
        const doc = documented.get(name);
        if (!doc) continue;
        compareSets(
            `${name} argument`, new Set(spec.args.keys()), 'config/commands.json',
            new Set(doc.args.keys()), 'docs/bridge.md');
        for (const [key, arg] of spec.args) {
            if (doc.args.has(key) && doc.args.get(key).optional !== arg.optional) {
                problem(`docs/bridge.md: ${name}.${key} must be documented as ${
                    arg.optional ? 'optional' : 'required'}`);
            }
        }
        if (JSON.stringify(doc.windows) !== JSON.stringify(spec.windows)) {
            problem(`docs/bridge.md: ${name} windows ${doc.windows.join(', ')}, the table says ${
                spec.windows.join(', ')}`);
        }
    }

    const documentedEvents = new Map();
    for (const [event, key, values] of tableAfter(text, '## Events from the shell')) {
        const [name] = ticked(event);
        if (!name) continue;
        documentedEvents.set(
            name,
            {key: ticked(key)[0], values: /e\.g\./.test(values) ? null : ticked(values).sort()});
    }
    compareSets(
        'event', new Set(events.keys()), 'docs/qx.d.ts', new Set(documentedEvents.keys()),
        'docs/bridge.md');
    for (const [name, declared] of events) {
        const doc = documentedEvents.get(name);
        if (!doc) continue;
        if (doc.key !== declared.key)
            problem(`docs/bridge.md: ${name} detail key ${doc.key}, declared ${declared.key}`);
        if (declared.values && JSON.stringify(doc.values) !== JSON.stringify(declared.values)) {
            problem(`docs/bridge.md: ${name} values ${JSON.stringify(doc.values)}, declared ${
                JSON.stringify(declared.values)}`);
        }
    }
    // Nothing else: no event or command the shell does not have, anywhere in the text.
    for (const [, name] of text.matchAll(/[`'"](qx:[a-z-]+)[`'"]/g)) {
        if (!events.has(name)) problem(`docs/bridge.md mentions ${name}, which is no event`);
    }
    for (const [, name] of text.matchAll(/`window\.qx\.invoke\('([^']+)'/g)) {
        if (!table.has(name)) problem(`docs/bridge.md calls ${name}, which is no command`);
    }
    for (const [, name] of text.matchAll(/`([a-z]+(?:_[a-z]+)+)`/g)) {
        if (!table.has(name) && !documentedAsValue(text, name)) {
            problem(`docs/bridge.md names ${name}, which is no command`);
        }
    }
}

// Snake-case words that are values rather than commands are written in a value list.
function documentedAsValue(text, name) {
    return new RegExp('\\(`[^)]*`' + name + '`').test(text) ||
        new RegExp('`' + name + '`,').test(text);
}

const ts = loadTypeScript();
if (mode === 'declaration')
    checkDeclaration(ts);
else
    checkDocs(ts);
if (problems.length) {
    for (const text of problems) console.error(text);
    process.exit(1);
}
console.log(
    mode === 'declaration' ? 'docs/qx.d.ts matches config/commands.json' :
                             'docs/bridge.md matches config/commands.json and docs/qx.d.ts');
