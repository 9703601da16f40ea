import { startCalmCheck } from './calm';
import { installErrorCapture } from './errors';
import { init } from './init';
import { installProblemReports } from './problems';
import { wireWorkspace } from './wiring';

installProblemReports();
installErrorCapture(window);
startCalmCheck();

wireWorkspace();
init();
