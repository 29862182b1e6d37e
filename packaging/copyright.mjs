// Writes the package's copyright file: the app's own paragraphs (--header), then one paragraph
// for each package whose code or files the page build put into the executable, with that
// package's whole license text, as its license asks.
//
//   node copyright.mjs --header FILE --licenses DIST/.vite/licenses.json --node-modules DIR
//                      [--asset-packages NAME,NAME] --out FILE
//
// The bundler lists the packages of the page's script; --asset-packages names those that reach
// the page only as fonts or style sheet.

import { readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { parseArgs } from 'node:util'

const { values: options } = parseArgs({
  options: {
    header: { type: 'string' },
    licenses: { type: 'string' },
    'node-modules': { type: 'string' },
    'asset-packages': { type: 'string', default: '' },
    out: { type: 'string' },
  },
})

function assetPackage(name) {
  const folder = join(options['node-modules'], name)
  const meta = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8'))
  const licenseFile = readdirSync(folder).find((file) => /^(licen[cs]e|copying)/i.test(file))
  return {
    name,
    version: meta.version,
    identifier: meta.license,
    text: licenseFile ? readFileSync(join(folder, licenseFile), 'utf8').trim() : undefined,
  }
}

// The holders as the license text names them ("Copyright (c) 2021 Someone" → "2021 Someone"):
// a notice has a year or a (c) mark, which sets it apart from the terms' "Copyright Holder".
const NOTICE = /^Copyright\s+(?:(?:\(c\)|©)\s*(?=\S)|(?=\d))/i

function holders(text) {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line.startsWith('Copyright') && NOTICE.test(line))
    .map((line) => line.replace(NOTICE, ''))
}

// A multi-line field value: continuation lines start with a blank, an empty line is " .".
function fieldText(text) {
  return text
    .split('\n')
    .map((line) => (line.trim() ? ` ${line.trimEnd()}` : ' .'))
    .join('\n')
}

function paragraph({ name, version, identifier, text }) {
  if (!identifier || !text) throw new Error(`${name} ${version}: no license name or license text to carry`)
  const named = holders(text)
  return [
    `Files: page/node_modules/${name}/*`,
    `Comment: ${name} ${version}, built into the page that /usr/bin/quorvel carries`,
    `Copyright: ${(named.length ? named : [`the ${name} authors`]).join('\n ')}`,
    `License: ${identifier}`,
    fieldText(text),
  ].join('\n')
}

const bundled = JSON.parse(readFileSync(options.licenses, 'utf8'))
const assets = options['asset-packages'].split(',').filter(Boolean).map(assetPackage)
const packages = [...bundled, ...assets].sort((a, b) => a.name.localeCompare(b.name))
const header = readFileSync(options.header, 'utf8').trimEnd()
writeFileSync(options.out, `${[header, ...packages.map(paragraph)].join('\n\n')}\n`)
