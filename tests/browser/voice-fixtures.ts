// Spoken voiceovers made on this machine: espeak-ng speaks three phrases
// with long pauses, ffmpeg turns the result into every format the page
// accepts. Made once per script text and kept in the temp folder.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const PHRASES = [
  'The night came slowly over the village.',
  'Nobody knew why the wolves gathered.',
  'Then morning broke.',
];
export const PAUSE_MS = 1200;

export interface VoiceFixtures {
  dir: string;
  wav: string;
  mp3: string;
  m4a: string;
  ogg: string;
  stereo: string;
  notAudio: string;
}

const NAMES = {
  wav: 'voice.wav',
  mp3: 'voice.mp3',
  m4a: 'voice.m4a',
  ogg: 'voice.ogg',
  stereo: 'voice-stereo-44k.wav',
  notAudio: 'notes.txt',
};

function ffmpeg(args: string[], cwd: string): void {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { cwd, stdio: 'pipe' });
}

function make(dir: string, ssml: string): void {
  execFileSync('espeak-ng', ['-m', '-w', 'speech.wav', ssml], { cwd: dir, stdio: 'pipe' });
  ffmpeg(['-i', 'speech.wav', '-c:a', 'pcm_s16le', NAMES.wav], dir);
  ffmpeg(['-i', 'speech.wav', '-c:a', 'libmp3lame', '-b:a', '64k', NAMES.mp3], dir);
  ffmpeg(['-i', 'speech.wav', '-c:a', 'aac', '-b:a', '64k', NAMES.m4a], dir);
  ffmpeg(['-i', 'speech.wav', '-c:a', 'libvorbis', '-q:a', '4', NAMES.ogg], dir);
  // Speech on the left only: the mono mix must come out at half its level.
  ffmpeg(['-i', 'speech.wav', '-af', 'pan=stereo|c0=c0|c1=0*c0', '-ar', '44100', '-c:a', 'pcm_s16le', NAMES.stereo], dir);
  writeFileSync(join(dir, NAMES.notAudio), 'These are my notes for the video, not a recording.\n');
}

export function voiceFixtures(): VoiceFixtures {
  const ssml = `<speak>${PHRASES.join(` <break time="${PAUSE_MS}ms"/> `)}</speak>`;
  const key = createHash('sha256').update(ssml).digest('hex').slice(0, 12);
  const dir = join(tmpdir(), 'kavelin-voice-fixtures-' + key);
  if (!existsSync(join(dir, NAMES.notAudio))) {
    // Made aside and moved into place, so a parallel worker never sees half a set.
    const work = mkdtempSync(dir + '-');
    try {
      make(work, ssml);
      renameSync(work, dir);
    } catch (e) {
      rmSync(work, { recursive: true, force: true });
      if (!existsSync(join(dir, NAMES.notAudio))) throw e;
    }
  }
  const at = (n: string) => join(dir, n);
  return {
    dir,
    wav: at(NAMES.wav),
    mp3: at(NAMES.mp3),
    m4a: at(NAMES.m4a),
    ogg: at(NAMES.ogg),
    stereo: at(NAMES.stereo),
    notAudio: at(NAMES.notAudio),
  };
}
