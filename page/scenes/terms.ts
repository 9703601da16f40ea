// Search terms for stock footage and picture subjects.

// Words that never become search words; the story brief and the YouTube
// pack read the same set.
export const STOP: ReadonlySet<string> = new Set(
  (
    'a an the and or but if then than so because as of at by for with about against between into ' +
    'through during before after above below to from up down in out on off over under again further ' +
    'once here there when where why how all any both each few more most other some such no nor not ' +
    'only own same too very can will just don should now is are was were be been being have has had ' +
    'having do does did doing i me my myself we our ours ourselves you your yours yourself yourselves ' +
    'he him his himself she her hers herself it its itself they them their theirs themselves what ' +
    'which who whom this that these those am would could might must shall may also even still yet ' +
    'ever never always really thing things something anything everything nothing one ones get got ' +
    'gets make made like know knew think thought say said says tell told way ways lot lots much many ' +
    'well back going go goes went come came let lets us isn aren wasn weren won wouldn couldn shouldn ' +
    'doesn didn hasn haven hadn im ive youre youve theyre thats theres whats dont cant wont didnt ' +
    'doesnt isnt wasnt people person man woman time times day days year years every another around ' +
    'though although upon while within without'
  ).split(' '),
);

// Trigger words and the stock search they call for; earlier rows win ties.
export const LEXICON: readonly (readonly [readonly string[], string])[] = [
  [['mask', 'masks', 'persona', 'pretend', 'pretending', 'facade', 'fake', 'act', 'acting'], 'theater mask dark table'],
  [['alone', 'lonely', 'loneliness', 'isolated', 'isolation', 'solitude'], 'man sitting alone dark room'],
  [['trapped', 'trap', 'cage', 'caged', 'prison', 'chains', 'chained', 'stuck', 'escape', 'freedom', 'free'], 'chains breaking slow motion'],
  [['money', 'rich', 'wealth', 'wealthy', 'cash', 'dollars', 'fortune', 'billion', 'billions', 'million', 'millions', 'profit'], 'money counting hands close up'],
  [['clock', 'hours', 'minutes', 'deadline', 'waiting', 'wait', 'late', 'timing'], 'clock ticking close up'],
  [['death', 'die', 'died', 'dying', 'grave', 'funeral', 'dead', 'killed'], 'cemetery fog'],
  [['fear', 'afraid', 'scared', 'terror', 'anxiety', 'anxious', 'panic', 'nervous'], 'dark corridor flickering light'],
  [['war', 'battle', 'fight', 'fighting', 'soldier', 'soldiers', 'army', 'conflict', 'enemy'], 'smoke battlefield silhouette'],
  [['love', 'loved', 'heart', 'romance', 'relationship', 'partner', 'wife', 'husband'], 'couple holding hands sunset'],
  [['power', 'control', 'dominance', 'authority', 'empire', 'ruler', 'rule'], 'chess king piece'],
  [['mind', 'brain', 'thinking', 'psychology', 'mental', 'intelligence', 'genius'], 'brain neurons abstract'],
  [['success', 'successful', 'win', 'winner', 'victory', 'achieve', 'achievement', 'goal', 'goals'], 'man on mountain summit'],
  [['fail', 'failed', 'failure', 'lost', 'lose', 'losing', 'defeat', 'mistake', 'mistakes'], 'man head in hands'],
  [['city', 'urban', 'society', 'crowd', 'crowds', 'public'], 'city crowd timelapse'],
  [['night', 'dark', 'darkness', 'shadow', 'shadows'], 'city at night rain'],
  [['secret', 'secrets', 'hidden', 'hide', 'mystery', 'mysterious', 'truth', 'lie', 'lies', 'lying'], 'silhouette in fog'],
  [['anger', 'angry', 'rage', 'furious', 'hate', 'hatred'], 'fire flames slow motion'],
  [['sad', 'sadness', 'grief', 'tears', 'cry', 'crying', 'pain', 'hurt', 'depressed', 'depression'], 'rain on window'],
  [['hope', 'light', 'beginning', 'begin', 'start', 'dawn', 'rebirth', 'new'], 'sunrise over mountains'],
  [['road', 'journey', 'path', 'walk', 'walking', 'travel', 'direction'], 'lonely road aerial'],
  [['ocean', 'sea', 'waves', 'water', 'drown', 'drowning', 'deep'], 'ocean waves dark'],
  [['storm', 'chaos', 'crisis', 'collapse', 'disaster', 'destroy', 'destroyed', 'destruction'], 'storm clouds lightning'],
  [['work', 'job', 'office', 'career', 'business', 'boss', 'company', 'corporate'], 'office worker night desk'],
  [['phone', 'social', 'media', 'internet', 'online', 'screen', 'instagram', 'likes'], 'person scrolling phone dark'],
  [['child', 'childhood', 'kid', 'kids', 'young', 'parents', 'family', 'mother', 'father', 'mom', 'dad'], 'old family photos'],
  [['memory', 'memories', 'past', 'remember', 'history', 'nostalgia'], 'old photographs vintage'],
  [['mirror', 'self', 'identity', 'reflection', 'ego', 'image'], 'man looking in mirror'],
  [['addiction', 'addicted', 'drugs', 'alcohol', 'drink', 'drinking', 'habit', 'habits'], 'whiskey glass dark bar'],
  [['crime', 'criminal', 'police', 'murder', 'killer', 'gun', 'prison'], 'police lights night'],
  [['science', 'experiment', 'research', 'data', 'study', 'scientist'], 'laboratory scientist microscope'],
  [['space', 'universe', 'stars', 'planet', 'cosmos', 'galaxy'], 'stars galaxy night sky'],
  [['nature', 'forest', 'tree', 'trees', 'wild', 'wilderness'], 'misty forest'],
  [['strength', 'strong', 'discipline', 'training', 'gym', 'effort', 'grind'], 'man training gym dark'],
  [['god', 'faith', 'pray', 'prayer', 'church', 'soul', 'spiritual'], 'church candles'],
  [['broken', 'break', 'shatter', 'shattered', 'crack', 'cracked'], 'glass shattering slow motion'],
  [['watch', 'watching', 'eyes', 'eye', 'stare', 'staring', 'seen'], 'close up eye'],
  [['silence', 'quiet', 'calm', 'peace', 'peaceful', 'still'], 'still lake fog'],
  [['speed', 'fast', 'race', 'running', 'rush', 'rushing', 'hurry'], 'car headlights highway night'],
  [['king', 'queen', 'crown', 'throne', 'royal', 'kingdom'], 'golden crown'],
  [['book', 'books', 'read', 'reading', 'words', 'write', 'writing', 'story', 'stories'], 'old book pages'],
  [['manipulate', 'manipulation', 'puppet', 'manipulated', 'influence'], 'puppet strings dark'],
  [['decision', 'choice', 'choose', 'choices', 'crossroads'], 'crossroads aerial'],
];

export const FALLBACKS: readonly string[] = [
  'city at night',
  'clouds timelapse',
  'ocean waves',
  'forest fog',
  'abstract smoke',
  'man walking alone',
  'rain on window',
  'sunset silhouette',
  'ink in water',
  'empty road night',
  'candle flame dark',
  'neon street rain',
];

function wordsOf(text: string): string[] {
  const raw = String(text ?? '').toLowerCase().match(/[\p{L}'\u2019]+/gu) ?? [];
  return raw.map((w) => w.replace(/['\u2019]s$/u, '').replace(/['\u2019]/gu, '')).filter(Boolean);
}

function hits(word: string, row: readonly string[]): boolean {
  if (row.includes(word)) return true;
  if (word.length <= 5) return false;
  return row.some((r) => r.length > 4 && (word.startsWith(r) || r.startsWith(word)));
}

export function deriveTerm(text: string, idx: number): string {
  const words = wordsOf(text);

  let best = -1;
  let bestHits = 0;
  let bestFirst = Infinity;
  LEXICON.forEach(([row], r) => {
    let count = 0;
    let first = -1;
    words.forEach((w, i) => {
      if (hits(w, row)) {
        count++;
        if (first < 0) first = i;
      }
    });
    if (count > bestHits || (count > 0 && count === bestHits && first < bestFirst)) {
      best = r;
      bestHits = count;
      bestFirst = first;
    }
  });
  if (best >= 0) return LEXICON[best][1];

  // Map keeps first-appearance order, and the sort below is stable.
  const score = new Map<string, number>();
  for (const w of words) {
    if (w.length > 3 && !STOP.has(w)) score.set(w, (score.get(w) ?? 0) + 1 + w.length / 20);
  }
  if (score.size > 0) {
    return [...score.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 2)
      .map(([w]) => w)
      .join(' ');
  }
  const n = FALLBACKS.length;
  return FALLBACKS[(((Math.trunc(idx) || 0) % n) + n) % n];
}
