// Drives the built page (dist/) in Debian's chromium under the panel's real content security
// policy, with a fake native shell in place of the desktop bridge. Prints "N passed, N failed".
import { randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const pageDir = fileURLToPath(new URL('..', import.meta.url))
const distDir = join(pageDir, 'dist')
const outputDir = join(pageDir, 'test-output')
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium'

const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self' data:; connect-src ipc: http://ipc.localhost"

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
}

/** Serves dist/ the way the shell serves its scheme: unknown paths get the document. */
function startServer() {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname)
    let file = normalize(join(distDir, path))
    if (!file.startsWith(distDir) || !existsSync(file) || path === '/') file = join(distDir, 'index.html')
    const type = CONTENT_TYPES[extname(file)] ?? 'application/octet-stream'
    const headers = { 'content-type': type, 'cache-control': 'no-store' }
    if (type.startsWith('text/html')) {
      // Per-response nonces, as the shell adds them; with a nonce present 'unsafe-inline' is inert.
      const scriptNonce = randomBytes(16).toString('base64')
      const styleNonce = randomBytes(16).toString('base64')
      headers['content-security-policy'] = POLICY.replace("script-src 'self'", `script-src 'self' 'nonce-${scriptNonce}'`).replace(
        "style-src 'self' 'unsafe-inline'",
        `style-src 'self' 'unsafe-inline' 'nonce-${styleNonce}'`,
      )
    }
    response.writeHead(200, headers)
    response.end(readFileSync(file))
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

/**
 * The fake shell, run in the page before any page script. It answers the native commands, keeps
 * a tiny service in memory for `api_request`, records every call and lets the test emit events.
 */
function installFakeShell(scenario) {
  const ORIGIN = 'https://quorvel.test'
  const calls = []
  const listeners = new Map()
  const violations = []
  if (scenario.busyAsStartFormShowsMs) {
    // The page's thread busy for a moment as it draws the start form, as a page that paints
    // without a GPU may be: the keys pressed meanwhile wait for it.
    const watcher = new MutationObserver(() => {
      if (!document.querySelector('form[aria-label="Start a timer"]')) return
      watcher.disconnect()
      const until = performance.now() + scenario.busyAsStartFormShowsMs
      while (performance.now() < until);
    })
    watcher.observe(document, { childList: true, subtree: true })
  }
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective}: ${event.blockedURI || 'inline'} ${event.sourceFile}:${event.lineNumber}`)
  })

  const client = { id: 'c1', name: 'Acme', code: 'ACM' }
  const other = { id: 'c2', name: 'Northwind', code: null }
  const projects = [
    { id: 'p1', name: 'Website relaunch', code: 'WEB', color: '#2f50ff', clientId: 'c1', client, archivedAt: null },
    { id: 'p2', name: 'Mobile app', code: null, color: '#ff7a5c', clientId: 'c1', client, archivedAt: null },
    { id: 'p3', name: 'Quarterly report', code: null, color: '#15965a', clientId: 'c2', client: other, archivedAt: null },
  ]
  const tasks = [
    { id: 't1', name: 'Design', projectId: 'p1', archivedAt: null },
    { id: 't2', name: 'Development', projectId: 'p1', archivedAt: null },
    { id: 't3', name: 'Meeting', projectId: null, archivedAt: null },
  ]
  const projectRef = (id) => {
    const project = projects.find((p) => p.id === id)
    return project ? { name: project.name, color: project.color, clientName: project.client.name } : null
  }
  const taskRef = (id) => {
    const task = tasks.find((t) => t.id === id)
    return task ? { name: task.name } : null
  }
  const makeEntry = (id, description, projectId, taskId, durationSec) => ({
    id,
    description,
    projectId,
    taskId,
    project: projectRef(projectId),
    task: taskRef(taskId),
    startAt: new Date(Date.now() - durationSec * 1000).toISOString(),
    durationSec,
    running: false,
    externalLinks: [],
  })
  const service = {
    signedIn: scenario.signedIn,
    timer: null,
    entries: [
      makeEntry('e1', 'Homepage hero', 'p1', 't1', 5400),
      makeEntry('e2', null, 'p2', null, 1800),
      makeEntry('e3', 'Inbox zero', null, null, 900),
    ],
  }
  let nextId = 10

  function reply(status, value) {
    return { status, body: value === undefined ? '' : JSON.stringify(value) }
  }
  function startTimer(body) {
    if (service.timer) service.timer.running = false
    service.timer = {
      ...makeEntry(`e${nextId++}`, body.description ?? null, body.projectId ?? null, body.taskId ?? null, 0),
      running: true,
      elapsedSec: 0,
    }
    service.entries.unshift(service.timer)
    return service.timer
  }
  function api({ method, path, body }) {
    const url = new URL(ORIGIN + path)
    const data = body ? JSON.parse(body) : {}
    const route = `${method} ${url.pathname}`
    if (route === 'GET /api/auth/status') return reply(200, { user: service.signedIn ? { id: 'u1' } : null })
    if (route === 'GET /api/auth/providers') return reply(200, { oauth: ['google'] })
    if (route === 'POST /api/auth/otp/request') return reply(204)
    if (route === 'POST /api/auth/otp/verify') {
      if (data.code !== '123456') return reply(400, { statusCode: 400, code: 'OTP_INVALID', message: 'wrong' })
      service.signedIn = true
      return reply(200, { user: { id: 'u1' } })
    }
    if (route === 'POST /api/auth/logout') {
      service.signedIn = false
      return reply(204)
    }
    if (!service.signedIn) return reply(401, { statusCode: 401, code: 'UNAUTHENTICATED', message: 'no' })
    if (route === 'GET /api/settings') return reply(200, { timezone: 'Europe/Berlin', durationFormat: 'HHMM', decimalSeparator: '.' })
    if (route === 'GET /api/projects') return reply(200, projects)
    if (route === 'GET /api/tasks') return reply(200, tasks)
    if (route === 'GET /api/time-entries/timer') {
      if (service.timer) service.timer.elapsedSec = Math.floor((Date.now() - Date.parse(service.timer.startAt)) / 1000)
      return reply(200, { timer: service.timer })
    }
    if (route === 'GET /api/time-entries') {
      const items = service.entries.slice(0, Number(url.searchParams.get('pageSize') ?? 50))
      const totals = { durationSec: items.filter((e) => !e.running).reduce((sum, e) => sum + e.durationSec, 0) }
      return reply(200, url.searchParams.has('date') ? { items, totals } : { items })
    }
    if (route === 'POST /api/time-entries/timer/start') return reply(200, startTimer(data))
    if (route === 'POST /api/time-entries/timer/stop') {
      if (!service.timer) return reply(409, { statusCode: 409, code: 'NO_ACTIVE_TIMER', message: 'none' })
      const stopped = service.timer
      stopped.running = false
      service.timer = null
      return reply(200, stopped)
    }
    const resume = /^POST \/api\/time-entries\/([^/]+)\/resume$/.exec(route)
    if (resume) {
      const source = service.entries.find((e) => e.id === resume[1])
      return reply(200, startTimer({ description: source?.description, projectId: source?.projectId, taskId: source?.taskId }))
    }
    const update = /^PATCH \/api\/time-entries\/([^/]+)$/.exec(route)
    if (update) {
      const target = service.entries.find((e) => e.id === update[1])
      if (!target) return reply(404, { statusCode: 404, code: 'TIME_ENTRY_NOT_FOUND', message: 'gone' })
      target.description = data.description
      return reply(200, target)
    }
    return reply(404, { statusCode: 404, code: 'NOT_FOUND', message: route })
  }

  const preferences = { openShortcut: 'Control+Alt+K', toggleShortcut: 'Control+Alt+S', launchAtLogin: true, conflicts: [] }
  const commands = {
    config: () => {
      // The native side may show the panel before the page has subscribed to its events.
      if (scenario.shownBeforeSubscribe) emit('panel-shown')
      return { origin: ORIGIN, version: '1.4.2' }
    },
    api_request: api,
    open_url: () => null,
    start_google_sign_in: () => ({ code: 'WXYZ-1234' }),
    finish_google_sign_in: () => new Promise(() => {}),
    cancel_google_sign_in: () => null,
    timer_changed: () => null,
    hide_panel: () => null,
    resize_panel: () => null,
    preferences: () => structuredClone(preferences),
    set_shortcut: ({ kind, accelerator }) => {
      preferences[kind === 'open' ? 'openShortcut' : 'toggleShortcut'] = accelerator
      return null
    },
    set_launch_at_login: ({ enabled }) => {
      preferences.launchAtLogin = enabled
      return null
    },
    check_for_updates: () => ({ kind: 'ready', version: '1.5.0' }),
    restart_to_update: () => null,
  }

  // As the shell's bridge does: each handler gets the event's payload.
  function emit(event, payload = null) {
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload)
  }

  window.__shell = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) })
      const handler = commands[cmd]
      if (!handler) return Promise.reject(`command ${cmd} not found`)
      // Native replies always arrive in a later task.
      return new Promise((resolve) => setTimeout(resolve, 5)).then(() => handler(args ?? {}))
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set())
      const entry = (message) => handler(message)
      listeners.get(event).add(entry)
      return new Promise((resolve) => setTimeout(resolve, 5)).then(() => async () => listeners.get(event).delete(entry))
    },
  }
  window.__fake = {
    calls,
    violations,
    emit,
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    service,
  }
}

// ---------------------------------------------------------------------------------------------

const results = []

async function check(name, body) {
  try {
    await body()
    results.push({ name, ok: true })
    console.log(`  ✓ ${name}`)
  } catch (error) {
    results.push({ name, ok: false })
    console.log(`  ✗ ${name}\n      ${String(error?.message ?? error).split('\n').join('\n      ')}`)
  }
}

function assert(condition, message) {
  if (!condition) throw new Error(message)
}

async function waitFor(page, predicate, arg, message, timeout = 3000) {
  try {
    await page.waitForFunction(predicate, arg, { timeout, polling: 25 })
  } catch {
    throw new Error(message)
  }
}

const cardOpacity = (page) =>
  page.evaluate(() => {
    const card = document.querySelector('#app > div > div')
    return card ? Number(getComputedStyle(card).opacity) : -1
  })

async function openPage(context, baseUrl, scenario) {
  const page = await context.newPage()
  const consoleErrors = []
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text())
  })
  page.on('pageerror', (error) => consoleErrors.push(String(error)))
  const fontResponses = []
  page.on('response', (response) => {
    if (response.url().endsWith('.woff2')) fontResponses.push(response.status())
  })
  await page.addInitScript(installFakeShell, scenario)
  await page.goto(baseUrl + '/index.html')
  return { page, consoleErrors, fontResponses }
}

async function policyClean(page, consoleErrors) {
  const violations = await page.evaluate(() => window.__fake.violations)
  const policyErrors = consoleErrors.filter((text) => /Content Security Policy/i.test(text))
  assert(violations.length === 0 && policyErrors.length === 0, [...violations, ...policyErrors].join('\n'))
  assert(consoleErrors.length === 0, 'console errors: ' + consoleErrors.join('\n'))
}

async function showPanel(page) {
  await page.evaluate(() => window.__fake.emit('panel-shown'))
  await waitFor(page, () => Number(getComputedStyle(document.querySelector('#app > div > div')).opacity) === 1, undefined, 'the card never became visible')
}

async function screenshots(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme })
    await waitFor(page, (dark) => document.documentElement.classList.contains('dark') === dark, scheme === 'dark', `no "dark" class switch for ${scheme}`)
    await page.mouse.move(0, 0)
    await page.waitForTimeout(250)
    // The page down to the card's bottom margin: at a bottom item, the whole window.
    const height = await page.evaluate(() => Math.ceil(document.querySelector('#app > div').getBoundingClientRect().bottom))
    await page.screenshot({ path: join(outputDir, `${name}-${scheme}.png`), omitBackground: true, clip: { x: 0, y: 0, width: 544, height } })
  }
  await page.emulateMedia({ colorScheme: 'light' })
}

async function signedInScenario(context, baseUrl) {
  console.log('signed in, timer view')
  const { page, consoleErrors, fontResponses } = await openPage(context, baseUrl, { signedIn: true })

  await check('boots on config and draws the start form', async () => {
    await page.waitForSelector('form[aria-label="Start a timer"]', { timeout: 5000 })
    await showPanel(page)
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))
    assert(focused === 'What are you working on?', `focus is on ${focused}`)
    const footer = await page.locator('footer').innerText()
    assert(footer.includes('Ctrl+Alt+S') && footer.includes('Start / stop'), `footer reads ${footer}`)
  })

  await check('the Inter faces load from the page assets', async () => {
    await page.evaluate(() => document.fonts.ready)
    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.family.includes('Inter') && f.status === 'loaded').length)
    assert(loaded > 0, 'no Inter face loaded')
    assert(fontResponses.length > 0 && fontResponses.every((status) => status === 200), `font responses ${fontResponses}`)
    const family = await page.evaluate(() => getComputedStyle(document.body).fontFamily)
    assert(family.startsWith('"Inter Variable"'), `body font is ${family}`)
  })

  await check('the picker opens, filters, and Escape inside it closes only the list', async () => {
    const chip = page.getByRole('button', { name: 'Project: No project' })
    await chip.click()
    const search = page.getByRole('combobox', { name: 'Search projects and tasks' })
    await search.waitFor({ timeout: 2000 })
    assert(await search.evaluate((el) => el === document.activeElement), 'search field not focused')
    await search.fill('desi')
    const options = await page.getByRole('option').allInnerTexts()
    assert(options.some((text) => text.includes('Design')) && !options.some((text) => text.includes('Mobile app')), `options ${options}`)
    await search.fill('zzz')
    const empty = await page.getByText('No project or task matches “zzz”.').count()
    assert(empty === 1, 'no empty-list text')
    await page.keyboard.press('Escape')
    await page.getByRole('listbox').waitFor({ state: 'detached', timeout: 2000 })
    await page.waitForTimeout(300)
    const hides = await page.evaluate(() => window.__fake.callsOf('hide_panel').length)
    assert(hides === 0, 'Escape in the picker hid the panel')
    assert((await cardOpacity(page)) === 1, 'the card faded out')
  })

  await check('choosing a project in the picker names it on the chip', async () => {
    await page.getByRole('button', { name: 'Project: No project' }).click()
    await page.getByRole('option', { name: 'Design', exact: true }).click()
    await page.getByRole('button', { name: 'Project: Website relaunch, task: Design' }).waitFor({ timeout: 2000 })
  })

  await check('reports the panel size with room for the picker below the start form', async () => {
    const last = await page.evaluate(() => window.__fake.callsOf('resize_panel').at(-1)?.args)
    const height = await page.evaluate(() => Math.ceil(document.querySelector('#app > div').getBoundingClientRect().height))
    assert(last && last.width === 544 && last.height === height + 240, `last report ${JSON.stringify(last)} for ${height}`)
  })

  await check('tells what it draws: the card alone, then the picker list beside it while open', async () => {
    const card = await page.evaluate(() => {
      const box = document.querySelector('#app > div > div > :not([style*="display: none"])').getBoundingClientRect()
      return { x: box.x, y: box.y, width: box.width, height: box.height }
    })
    const drawn = () => page.evaluate(() => window.__fake.callsOf('resize_panel').at(-1)?.args.drawn)
    const closed = await drawn()
    assert(closed?.length === 1, `drawn ${JSON.stringify(closed)}`)
    const [area] = closed
    assert(
      area.x === card.x && area.y === card.y && area.width === card.width && area.height === card.height && area.radius > 0,
      `drawn ${JSON.stringify(area)} for the card at ${JSON.stringify(card)}`,
    )
    await page.getByRole('button', { name: /^Project: / }).click()
    await page.waitForFunction(() => window.__fake.callsOf('resize_panel').at(-1)?.args.drawn.length === 2, null, {
      timeout: 2000,
    })
    const open = await drawn()
    assert(open[1].y >= area.y && open[1].height > 0, `drawn with the list open ${JSON.stringify(open)}`)
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => window.__fake.callsOf('resize_panel').at(-1)?.args.drawn.length === 1, null, {
      timeout: 2000,
    })
  })

  await check('screenshots of the timer view, light and dark', () => screenshots(page, 'timer'))

  await check('Start runs a timer and reports it to the status item', async () => {
    await page.getByLabel('What are you working on?').fill('Write the changelog')
    await page.getByRole('button', { name: 'Start', exact: true }).click()
    await page.getByRole('timer').waitFor({ timeout: 2000 })
    const description = await page.getByLabel('Description').inputValue()
    assert(description === 'Write the changelog', `description ${description}`)
    const report = await page.evaluate(() => window.__fake.callsOf('timer_changed').at(-1)?.args)
    assert(report?.running?.title === 'Write the changelog', `report ${JSON.stringify(report)}`)
    const start = await page.evaluate(() => window.__fake.callsOf('api_request').find((c) => c.args.path.endsWith('/timer/start'))?.args)
    assert(JSON.parse(start.body).projectId === 'p1' && JSON.parse(start.body).taskId === 't1', `start body ${start.body}`)
  })

  await check('screenshots of the running timer, light and dark', () => screenshots(page, 'running'))

  await check('Stop right after editing the description renames and stops', async () => {
    const input = page.getByLabel('Description')
    await input.click()
    await input.press('End')
    await input.pressSequentially(' v2')
    await page.getByRole('button', { name: 'Stop', exact: true }).click()
    await page.waitForSelector('form[aria-label="Start a timer"]', { timeout: 3000 }).catch(() => {
      throw new Error('the timer is still running')
    })
    const sent = await page.evaluate(() =>
      window.__fake.callsOf('api_request').map((c) => `${c.args.method} ${c.args.path}`).filter((r) => !r.startsWith('GET')),
    )
    const patch = sent.findIndex((r) => r.startsWith('PATCH'))
    const stop = sent.findIndex((r) => r.endsWith('/timer/stop'))
    assert(patch >= 0 && stop > patch, `requests ${sent.join(', ')}`)
    const renamed = await page.evaluate(() => window.__fake.service.entries[0].description)
    assert(renamed === 'Write the changelog v2', `entry reads ${renamed}`)
  })

  await check('Settings opens the settings view; Escape returns to the timer', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    await page.getByRole('heading', { name: 'Settings' }).waitFor({ timeout: 2000 })
    await page.getByRole('button', { name: 'Check for updates' }).click()
    await page.getByText('Quorvel 1.5.0 is ready').waitFor({ timeout: 2000 })
    await screenshots(page, 'settings')
    await page.keyboard.press('Escape')
    await page.waitForSelector('form[aria-label="Start a timer"]', { state: 'visible', timeout: 2000 })
    assert((await cardOpacity(page)) === 1, 'the card faded out')
  })

  await check('a hot-key capture takes the keys and Escape ends it without leaving', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    await page.getByRole('button', { name: 'Change the shortcut for Start or stop the timer' }).click()
    await page.getByText('Press the keys… (Esc cancels)').waitFor({ timeout: 2000 })
    await page.keyboard.press('Control+Shift+KeyT')
    await page.locator('kbd:visible', { hasText: 'Shift+Ctrl+T' }).waitFor({ timeout: 2000 })
    const change = await page.evaluate(() => window.__fake.callsOf('set_shortcut').at(-1)?.args)
    assert(change?.kind === 'toggle' && change.accelerator === 'Control+Shift+T', `set_shortcut ${JSON.stringify(change)}`)
    await page.getByRole('button', { name: 'Change the shortcut for Open Quorvel' }).click()
    await page.keyboard.press('Escape')
    await page.getByRole('heading', { name: 'Settings' }).waitFor({ timeout: 1000 })
    await page.getByRole('button', { name: 'Back' }).click()
  })

  await check('Escape in the timer view fades the card out and hides the panel', async () => {
    await page.waitForSelector('form[aria-label="Start a timer"]', { state: 'visible' })
    await page.locator('footer').click({ position: { x: 5, y: 5 } })
    await page.keyboard.press('Escape')
    await waitFor(page, () => window.__fake.callsOf('hide_panel').length === 1, undefined, 'hide_panel was not called')
    // The fade's last frame may land just after the hide is asked for.
    await waitFor(
      page,
      () => Number(getComputedStyle(document.querySelector('#app > div > div')).opacity) === 0,
      undefined,
      'the card is still visible',
      1000,
    )
  })

  await check('a press on the transparent margin hides; one on the card does not', async () => {
    await page.evaluate(() => window.__fake.emit('panel-shown'))
    await page.waitForTimeout(300)
    await page.mouse.click(272, 60)
    await page.waitForTimeout(300)
    assert((await page.evaluate(() => window.__fake.callsOf('hide_panel').length)) === 1, 'a press on the card hid the panel')
    await page.mouse.click(8, 8)
    await waitFor(page, () => window.__fake.callsOf('hide_panel').length === 2, undefined, 'the margin press did not hide')
  })

  await check('no content security policy violation', () => policyClean(page, consoleErrors))
  await page.close()
}

// The native window is as large as the page reports; at a status item at the bottom of the
// screen it hangs above the item, so the card belongs at its bottom edge.
async function bottomItemScenario(context, baseUrl) {
  console.log('signed in, status item at the bottom of the screen')
  const { page, consoleErrors } = await openPage(context, baseUrl, { signedIn: true })
  const fitWindow = async () => {
    const size = await page.evaluate(() => window.__fake.callsOf('resize_panel').at(-1)?.args)
    await page.setViewportSize({ width: size.width, height: size.height })
    return size
  }
  const cardBox = () =>
    page.evaluate(() => {
      const box = document.querySelector('#app > div > div > :not([style*="display: none"])').getBoundingClientRect()
      return { x: box.x, y: box.y, width: box.width, height: box.height, bottom: box.bottom }
    })

  await check('the card sits at the bottom of the window with the picker room above it', async () => {
    await page.waitForSelector('form[aria-label="Start a timer"]', { timeout: 5000 })
    await page.evaluate(() => window.__fake.emit('panel-shown', { edge: 'bottom' }))
    await waitFor(page, () => Number(getComputedStyle(document.querySelector('#app > div > div')).opacity) === 1, undefined, 'the card never became visible')
    // Told from the window's bottom edge, before the window has the reported height.
    const size = await fitWindow()
    const card = await cardBox()
    const height = await page.evaluate(() => Math.ceil(document.querySelector('#app > div').getBoundingClientRect().height))
    assert(size.width === 544 && size.height === height + 240, `reported ${JSON.stringify(size)} for ${height}`)
    assert(Math.abs(size.height - 8 - card.bottom) < 1, `the card ends at ${card.bottom} in a window ${size.height} high`)
    const [area] = size.drawn
    assert(
      size.drawnFrom === 'bottom' && area.y === card.y - size.height && area.height === card.height,
      `drawn ${JSON.stringify(size)} for the card at ${JSON.stringify(card)}`,
    )
    // A window of another height than the one asked for (a clamp, a window manager's refusal):
    // the card stays at its bottom edge, and so does what the page tells.
    await page.setViewportSize({ width: size.width, height: size.height - 100 })
    await page.waitForTimeout(100)
    const moved = await cardBox()
    const last = await page.evaluate(() => window.__fake.callsOf('resize_panel').at(-1)?.args)
    assert(
      last.drawnFrom === 'bottom' && last.drawn[0].y === moved.y - (size.height - 100),
      `drawn ${JSON.stringify(last)} for the card at ${JSON.stringify(moved)} in a window ${size.height - 100} high`,
    )
    await fitWindow()
  })

  await check('the picker list opens above its chip, inside the window', async () => {
    const chip = page.getByRole('button', { name: 'Project: No project' })
    const chipBox = await chip.boundingBox()
    await chip.click()
    await page.getByRole('combobox', { name: 'Search projects and tasks' }).waitFor({ timeout: 2000 })
    await page.waitForTimeout(100)
    const list = await page.locator('[data-reka-popper-content-wrapper] > *').boundingBox()
    assert(list.y >= 0 && list.y + list.height <= chipBox.y, `the list at ${JSON.stringify(list)}, the chip at ${JSON.stringify(chipBox)}`)
    await screenshots(page, 'bottom-picker')
    await page.keyboard.press('Escape')
    await page.getByRole('listbox').waitFor({ state: 'detached', timeout: 2000 })
  })

  await check('a running timer leaves no room: the card stays at the bottom of the smaller window', async () => {
    await page.getByLabel('What are you working on?').fill('Write the changelog')
    await page.getByRole('button', { name: 'Start', exact: true }).click()
    await page.getByRole('timer').waitFor({ timeout: 2000 })
    const size = await fitWindow()
    const card = await cardBox()
    assert(Math.abs(size.height - 8 - card.bottom) < 1, `the card ends at ${card.bottom} in a window ${size.height} high`)
  })

  await check('a press above the card hides the panel', async () => {
    await page.mouse.click(272, 2)
    await waitFor(page, () => window.__fake.callsOf('hide_panel').length === 1, undefined, 'the press above the card did not hide')
  })

  await check('shown again at a top item, the card is back at the top', async () => {
    await page.setViewportSize({ width: 544, height: 720 })
    await page.evaluate(() => window.__fake.emit('panel-shown', { edge: 'top' }))
    await page.waitForTimeout(300)
    const card = await cardBox()
    assert(card.y === 8, `the card starts at ${card.y}`)
  })

  await check('no content security policy violation', () => policyClean(page, consoleErrors))
  await page.close()
}

async function earlyShownScenario(context, baseUrl) {
  console.log('panel shown before the page subscribed')
  const { page, consoleErrors } = await openPage(context, baseUrl, { signedIn: true, shownBeforeSubscribe: true })
  await check('a panel shown before the subscriptions shows its card', async () => {
    await page.waitForSelector('form[aria-label="Start a timer"]', { timeout: 5000 })
    await page.waitForTimeout(400)
    assert((await cardOpacity(page)) === 1, 'the card stays invisible on a visible panel')
  })
  await check('no content security policy violation', () => policyClean(page, consoleErrors))
  await page.close()
}

async function signInScenario(context, baseUrl) {
  console.log('signed out, e-mail code')
  const { page, consoleErrors } = await openPage(context, baseUrl, { signedIn: false })
  await check('a pasted code with a blank fills the six cells and signs in once', async () => {
    await page.getByRole('heading', { name: 'Sign in to Quorvel' }).waitFor({ timeout: 5000 })
    await showPanel(page)
    await page.getByRole('button', { name: 'Continue with Google' }).waitFor({ timeout: 2000 })
    await page.getByLabel('E-mail').fill('  Ada@Example.COM ')
    await page.getByRole('button', { name: 'Send code' }).click()
    await page.getByRole('heading', { name: 'Check your inbox' }).waitFor({ timeout: 2000 })
    assert(await page.getByText('ada@example.com').isVisible(), 'address not shown normalised')
    const resend = await page.getByRole('button', { name: /Send a new code in 0:4\d/ }).count()
    assert(resend === 1, 'no cooldown on the resend link')
    const first = page.getByLabel('Digit 1 of 6')
    assert(await first.evaluate((el) => el === document.activeElement), 'focus is not on the first cell')
    await first.evaluate((el) => {
      const data = new DataTransfer()
      data.setData('text/plain', '123 456')
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }))
    })
    await page.getByRole('form', { name: 'Start a timer' }).or(page.locator('form[aria-label="Start a timer"]')).waitFor({ timeout: 3000 })
    const verifies = await page.evaluate(() =>
      window.__fake.callsOf('api_request').filter((c) => c.args.path === '/api/auth/otp/verify').map((c) => JSON.parse(c.args.body)),
    )
    assert(verifies.length === 1 && verifies[0].code === '123456' && verifies[0].client === 'desktop', `verify calls ${JSON.stringify(verifies)}`)
  })
  await check('no content security policy violation', () => policyClean(page, consoleErrors))
  await page.close()
}

// The code form sends itself on the sixth digit; an Enter pressed out of habit a moment later,
// while the page is busy drawing the timer view, is handled once it is free, with the start form
// focused by then.
async function enterAfterCodeScenario(context, baseUrl) {
  console.log('signed out, Enter after the code')
  const { page, consoleErrors } = await openPage(context, baseUrl, { signedIn: false, busyAsStartFormShowsMs: 800 })
  const starts = () =>
    page.evaluate(() =>
      window.__fake.callsOf('api_request').filter((c) => c.args.path === '/api/time-entries/timer/start').map((c) => JSON.parse(c.args.body)),
    )
  await check('an Enter pressed while the timer view loads starts nothing; one pressed in the start form starts', async () => {
    await page.getByRole('heading', { name: 'Sign in to Quorvel' }).waitFor({ timeout: 5000 })
    await showPanel(page)
    await page.getByLabel('E-mail').fill('ada@example.com')
    await page.getByRole('button', { name: 'Send code' }).click()
    await page.getByLabel('Digit 1 of 6').waitFor({ timeout: 2000 })
    await page.keyboard.type('123456')
    await page.waitForTimeout(250)
    await page.keyboard.press('Enter')
    await page.locator('form[aria-label="Start a timer"]').waitFor({ timeout: 3000 })
    await page.waitForTimeout(300)
    assert((await starts()).length === 0, 'the Enter pressed before the start form showed started a timer')
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))
    assert(focused === 'What are you working on?', `focus is on ${focused}`)
    await page.keyboard.type('Plan')
    await page.keyboard.press('Enter')
    await page.getByRole('timer').waitFor({ timeout: 2000 })
    const started = await starts()
    assert(started.length === 1 && started[0].description === 'Plan', `starts ${JSON.stringify(started)}`)
  })
  await check('no content security policy violation', () => policyClean(page, consoleErrors))
  await page.close()
}

async function main() {
  if (!existsSync(join(distDir, 'index.html'))) {
    console.error('dist/index.html is missing: run "npm run build" first')
    process.exit(1)
  }
  mkdirSync(outputDir, { recursive: true })

  const server = await startServer()
  const baseUrl = `http://127.0.0.1:${server.address().port}`
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'))
  let context
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 544, height: 720 },
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    })
    await signedInScenario(context, baseUrl)
    await bottomItemScenario(context, baseUrl)
    await earlyShownScenario(context, baseUrl)
    await signInScenario(context, baseUrl)
    await enterAfterCodeScenario(context, baseUrl)
  } finally {
    await context?.close()
    server.close()
    rmSync(profile, { recursive: true, force: true })
  }

  const passed = results.filter((r) => r.ok).length
  const failed = results.length - passed
  console.log(`${passed} passed, ${failed} failed`)
  process.exit(failed > 0 ? 1 : 0)
}

main().catch((error) => {
  console.error(error)
  console.log(`0 passed, 1 failed`)
  process.exit(1)
})
