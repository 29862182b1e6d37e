// What the benchmarks read of a running process tree from /proc and the X server: CPU ticks,
// wake-ups by thread, and what a visible window repaints (bench/repaints/repaints.c).

import { execFile } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { promisify } from 'node:util';

const exec = promisify(execFile);

// Clock ticks per second, the unit of cpuTicks.
export const TICKS = Number((await exec('getconf', ['CLK_TCK'])).stdout.trim()) || 100;

export function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch {
    return 0;
  }
}

// A process's wake-ups so far, by thread id: its voluntary context switches (each time it slept
// and was woken) and the thread's name. Unlike CPU time, the count does not grow when the machine
// is busy.
export function wakeups(pid) {
  const threads = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return threads;
  }
  for (const task of tasks) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      threads.set(task, {
        name: status.match(/^Name:\s+(.*)$/m)?.[1] ?? task,
        count: Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)?.[1] ?? 0),
      });
    } catch {
      // ended meanwhile
    }
  }
  return threads;
}

// The wake-ups since `before` of the threads that are still there, by thread name (threads of
// one name added up); a thread that ended in between takes its count with it.
export function wakeupsByName(pid, before) {
  const byName = new Map();
  for (const [task, { name, count }] of wakeups(pid))
    byName.set(name, (byName.get(name) ?? 0) + count - (before?.get(task)?.count ?? 0));
  return byName;
}

export function wakeupsSince(pid, before) {
  let total = 0;
  for (const count of wakeupsByName(pid, before).values()) total += count;
  return total;
}

// What a visible window of the process repaints over `seconds`: {count, area}, and with `list`
// each report as {at, width, height, x, y}.
export async function repaintsOf(executable, pid, seconds, { list = false } = {}) {
  let window = null;
  try {
    const { stdout } = await exec('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { timeout: 5000 });
    window = stdout.trim().split('\n')[0];
  } catch {
    return null;
  }
  const { stdout } = await exec(executable, [window, String(seconds), ...(list ? ['--list'] : [])],
    { timeout: (seconds + 10) * 1000, maxBuffer: 64 * 1024 * 1024 });
  const match = stdout.match(/^repaints (\d+) area (\d+)/m);
  if (!match) return null;
  const reports = [];
  for (const line of stdout.matchAll(/^([\d.]+) (\d+)x(\d+)\+(-?\d+)\+(-?\d+)$/gm))
    reports.push({ at: Number(line[1]), width: Number(line[2]), height: Number(line[3]), x: Number(line[4]), y: Number(line[5]) });
  return { count: Number(match[1]), area: Number(match[2]), ...(list ? { reports } : {}) };
}
