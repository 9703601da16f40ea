export type ProblemReporter = (kind: string, title: string, detail: string) => void;

let reporter: ProblemReporter = () => {};

export function setProblemReporter(fn: ProblemReporter): void {
  reporter = fn;
}

// A broken reporter must never turn one problem into a second one.
export function reportProblem(kind: string, title: string, detail = ''): void {
  try {
    reporter(kind, title, detail);
  } catch (e) {
    console.warn('Problem report failed', e);
  }
}
